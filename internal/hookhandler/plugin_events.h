// The frame of the event commands of the hook handler: runtimes without
// command hooks run a plug-in or extension that sends each runtime event as
// one JSON object to a "<word>-event" command. The frame they share (read,
// resolve the session, build records, write each, reply) and the helpers of
// the runtimes' builders, which live in runtimes/<folder>/hook/. Builders are
// pure: payload in, records out. Part of internal/hookhandler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// One record a family builder produces; a record with an empty action is
// skipped by the frame.
struct normalizedEvent {
  std::string action;
  std::string category;
  std::string severity;
  std::string message;
  json::Value fields = json::Value::Object();
};

// What a plug-in command writes on standard output.
enum class pluginReply {
  // {"recorded": N}: the records written while a runtime log is configured.
  kRecorded,
  // {}.
  kEmpty,
};

// A family's builder: (payload, session id) to records.
using pluginEventBuilder =
    std::function<std::vector<normalizedEvent>(const json::Value&, std::string_view)>;

// The shared frame: reads the payload (none readable: the empty reply, and
// nothing recorded), resolves the session for `platform`, writes every
// record with fidelity "observed" (one failure does not stop the others)
// and replies. Never fails.
Status runPluginCommand(std::string_view command, std::string_view platform,
                        const pluginEventBuilder& builder, pluginReply reply);

// Shared field helpers of the plug-in families.
// A deep copy of a field map (an object; anything else gives an empty one).
json::Value cloneFields(const json::Value& fields);
// Sets every member of `add` on `fields`, replacing what was there.
void mergeFields(json::Value& fields, const json::Value& add);
// The "content" section of an edit diff, limited to 4096 bytes; null for an
// empty diff.
json::Value retainedDiffFields(const json::Value& file, std::string_view diff);
// A path joined to a workspace root: a path absolute in either convention
// ("/", "\" or a drive letter and colon) is kept; otherwise it is joined
// with the separator the root uses.
std::string joinWorkspacePath(std::string_view root, std::string_view path);
// The gen_ai usage map of token counts; entries of 0 are left out, and a
// map without entries is null.
json::Value usageMap(std::optional<int64_t> input, std::optional<int64_t> output,
                     std::optional<int64_t> cache_read, std::optional<int64_t> cache_creation,
                     std::optional<double> cost_usd);
// True when the lower-cased name has `token` as one of its runs of letters
// and digits.
bool toolNameHasToken(std::string_view name, std::string_view token);

// A path written with `sep` with its "." and ".." segments and repeated
// separators cleaned, keeping a leading root or drive; "." for nothing.
std::string cleanPathWith(std::string_view path, char sep);
// The content summary of one text part as a tool response; null for "".
json::Value textResponse(const std::string& text);
// The value when it is an object, else an empty object.
const json::Value& objectOrEmpty(const json::Value* v);

}  // namespace wispen::hookhandler
