// One reading of tool calls for collectors, rules and the excerpter: decoded
// arguments, the shell command line, the plain text of a result, and whether
// a call brought outside content in. Pure functions; none fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// Text arguments decoded as JSON (trimmed; blank gives null; undecodable text
// stays the trimmed text). Anything else unchanged.
json::Value DecodeToolArguments(const json::Value& value);
// A transform applied to each text leaf of canonical arguments.
using TextTransform = std::function<std::string(std::string_view)>;
// The arguments as one canonical text: decoded as above (absent gives ""),
// numbers read as 64-bit floats, `transform` (when set) applied to every text
// leaf but not to object keys; a text is returned trimmed, anything else as
// compact JSON with object keys in byte order and "<", ">", "&" unescaped.
// A number no 64-bit float can hold makes the result empty (or, for text
// arguments, the trimmed text itself).
std::string CanonicalToolArguments(const json::Value& value, const TextTransform& transform = {});
// The shell command of a call: the first non-empty of "command", "cmd",
// "shell_command", "CommandLine", "commandLine" (text or list of words);
// "text" for a terminal-send tool; otherwise empty.
std::string ToolCommandLine(std::string_view tool_name, const json::Value& arguments);
// Trimmed, lower-cased, without "functions.", "default_api:", "default_api."
// prefixes and without blanks, hyphens, dots and underscores.
std::string normalizeToolName(std::string_view name);
// MCP tools and the fetching, searching and resource-reading tools.
bool IngestedContentToolName(std::string_view name);
// An http or https URL with a host ("[REDACTED]" read as "REDACTED").
bool IngestedContentTarget(std::string_view target);
// Whether the event's tool call fetched outside content.
bool IngestedToolResult(const Event& event);
// The readable text of a tool result: texts joined by newlines, content
// blocks read without their payloads, hashes and metadata.
std::string ToolResultPlainText(const json::Value& result);

}  // namespace wispen::morvellanobserve
