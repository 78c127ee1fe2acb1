// Recognition of the system's own hook command lines in other programs'
// settings, shared by the installers and the hook handler, and the maps from
// canonical hook words to the event names some runtimes use. Pure functions
// over strings: no files, no state beyond the constant maps, no failures.
// Depends on nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::morvellanobserve::hookcmd {

// Splits a command line the way the installers quote it: POSIX single and
// double quotes, the '\'' escape of a quote inside a single-quoted word, and
// in PowerShell mode (the first non-blank character is "&") doubled single
// quotes inside single quotes and a ";" outside quotes that ends the line.
// Backslashes are otherwise kept. A blank line gives no fields; an unclosed
// quote runs to the end of the line.
std::vector<std::string> Fields(std::string_view command);

// The executable field: after a leading "&", one "env" and any NAME=VALUE
// assignments; empty when the fields run out.
std::string Executable(std::string_view command);

// True when the line runs the system's own hook handler for `platform` (an
// empty platform stands for every runtime): the handler's name with an
// endpoint marker (--log, --config, --cli, or WISPEN_ENDPOINT_MODE=1) and a
// matching or absent --platform, or the legacy handler name with a matching
// platform.
bool IsEndpointHook(std::string_view command, std::string_view platform);

// True when the first platform flag of the line names exactly `platform`.
bool HasPlatform(std::string_view command, std::string_view platform);

// True when the line is an own hook of `platform` (whose platform flag names
// it exactly) and its last field is `hook_word`.
bool Runs(std::string_view command, std::string_view platform, std::string_view hook_word);

// The maps are built on first use (nothing runs at start-up) and never change.
// Canonical hook word -> Cursor's event names, in their order.
const std::map<std::string, std::vector<std::string>>& CursorEventsByHook();
// Canonical hook word -> the one Claude-style event name.
const std::map<std::string, std::string>& ClaudeEventByHook();
// Canonical hook word -> the Claude-style event names it serves.
const std::map<std::string, std::vector<std::string>>& ClaudeEventsByHook();

}  // namespace wispen::morvellanobserve::hookcmd
