// The plug-in event commands of the hook handler: runtimes without command
// hooks run a plug-in or extension that sends each runtime event as one JSON
// object to a "<platform>-event" command. The frame they share (read, resolve
// the session, build records, write each, reply) and the family builders of
// Amp, Cline and the Pi family (Pi, Oh My Pi, Senpi, Prime Agent). Builders
// are pure: payload in, records out. Part of internal/hookhandler.
#pragma once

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

// The handler of a plug-in command word ("amp-event", "cline-event",
// "opencode-event", "kilo-event", "openclaw-event", "pi-event", "omp-event",
// "omo-event", "prime-event"); nullopt for others.
std::optional<Status> RunPluginHandler(std::string_view command);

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

// The family builders.
std::vector<normalizedEvent> ampEndpointEvents(const json::Value& payload,
                                               std::string_view session_id);
std::vector<normalizedEvent> clineEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id);

// opencode and Kilo Code send the same payloads; `platform` ("opencode" or
// "kilo") keys the raw map and starts every message.
std::vector<normalizedEvent> opencodeEndpointEventsFor(const json::Value& payload,
                                                       std::string_view session_id,
                                                       std::string_view platform);
// OpenClaw Gateway's hook envelopes ({identity, "hook", "event"}).
std::vector<normalizedEvent> openClawEndpointEvents(const json::Value& envelope,
                                                    std::string_view session_id);

// Crush and Mistral Vibe send every hook event to one command; a tool call
// goes to the policy provider first. Builders of their records, and the two
// commands ("crush-event", "vibe-event"), which never fail.
std::vector<normalizedEvent> crushEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id);
std::vector<normalizedEvent> vibeEndpointEvents(const json::Value& payload,
                                                std::string_view session_id);
Status runCrushEvent();
Status runVibeEvent();

// The Pi family: one builder for four runtimes.
struct piFamily {
  std::string platform;     // "pi", "omp", "omo", "prime"
  std::string displayName;  // "Pi", "Oh My Pi", "Senpi", "Prime Agent"
  bool ohMyPiRules = false;
  std::vector<normalizedEvent> endpointEvents(const json::Value& payload,
                                              std::string_view session_id) const;
};
// The record of a command's platform word, or nullptr.
const piFamily* piFamilyFor(std::string_view platform);

// Whether this host is Windows or WSL for Oh My Pi's drive aliases;
// replaceable so tests can act as either.
enum class drivePlatform { kOther, kWindows, kWSL };
drivePlatform DefaultDrivePlatform();
inline std::function<drivePlatform()> DrivePlatform = DefaultDrivePlatform;
// The drive-alias translation of a path for a platform: on Windows
// "/mnt/<letter>/rest" becomes "<LETTER>:\rest"; under WSL "<letter>:\rest"
// becomes "/mnt/<letter>/rest" with "." and ".." resolved; else unchanged.
std::string ompDriveAliasPath(std::string_view path, drivePlatform platform);

}  // namespace wispen::hookhandler
