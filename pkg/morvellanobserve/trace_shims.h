// Stand-ins the trace, metadata and share code calls for redaction, event
// sanitising, truncation and tool-call helpers. Each redaction hook is a
// replaceable process-wide function that defaults to leaving its input as it
// is; the process wires the real redaction engine into them at start-up.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::morvellanobserve {

// Scrubs credentials from one text (redaction on). Default: unchanged.
inline std::function<std::string(std::string_view)> TraceRedactString = [](std::string_view s) {
  return std::string(s);
};

// Sanitises an event in place for a line budget of `line_budget` bytes,
// redaction on and no excerpter. Default: unchanged.
inline std::function<void(Event&, int64_t line_budget)> TraceSanitizeEvent = [](Event&, int64_t) {};

// Sanitises a generic map (redaction on, texts capped at `cap` bytes).
// Default: unchanged.
inline std::function<void(std::vector<json::Member>&, size_t cap)> TraceSanitizeMap =
    [](std::vector<json::Member>&, size_t) {};

namespace traceshim {

// Cuts `s` to at most `cap` bytes: a cap above 31 cuts at cap - 15 (moved back
// to a character boundary) and appends "...[truncated]"; a smaller cap cuts at
// a character boundary without a marker; text that is not UTF-8 is cut
// without a marker. Text within the cap is returned unchanged.
std::string TruncateString(std::string_view s, size_t cap);

// Trim, lower-case, drop the prefixes "functions.", "default_api:" and
// "default_api." (each once, in this order), then every blank, "-", "." and
// "_".
std::string NormalizeToolName(std::string_view name);

// Arguments that arrived as text decoded as JSON: other values unchanged;
// blank text gives null; text that is not JSON stays the trimmed text.
json::Value DecodeToolArguments(const json::Value& v);

// The shell command line of a tool call: the first non-empty text of the
// keys "command", "cmd", "shell_command", "CommandLine", "commandLine" (a
// list of texts is joined with blanks), else for "terminalsend" the "text"
// key; "" otherwise.
std::string ToolCommandLine(std::string_view name, const json::Value& args);

// Appends the trimmed, non-empty texts of model messages of `role` (empty:
// any) whose parts have type `part_type`.
void CollectGenAIText(const json::Value& v, std::string_view role, std::string_view part_type,
                      std::vector<std::string>& out);

// The content record of a retained text: retention "full", included, redacted
// when redaction changed it, SHA-256 of the redacted text, the original byte
// count, truncated when 0 < cap < size. Empty text gives nothing.
std::optional<ContentInfo> RetainedContent(std::string_view text, int64_t cap);

}  // namespace traceshim
}  // namespace wispen::morvellanobserve
