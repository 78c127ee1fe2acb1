// What the mcp connect, disconnect and status commands share between their
// files: flag help, the flag lookup and the harness flag.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"

namespace wispen::cmd::mcpcmd {

inline constexpr std::string_view kHarnessHelp =
    "Harnesses to act on, comma-separated (default: every detected harness)";
inline constexpr std::string_view kURLHelp =
    "Wispen Cloud MCP URL (default: the URL recorded by wispen endpoint connect)";
inline constexpr auto kCheckTimeout = std::chrono::seconds(10);

const cli::Flag& flag(const cli::Command& c, std::string_view name);
// The text's lines, without their line ends.
std::vector<std::string> lines(std::string_view text);
void addHarnessFlag(cli::Command& c);

}  // namespace wispen::cmd::mcpcmd
