#pragma once

#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/json/mapping.h"

// Output helpers the memory command files share.
namespace wispen::cmd::detail {

// One compact JSON value and a line feed.
template <class T>
Status printJSON(cli::Command& cmd, const T& value) {
  cmd.OutOrStdout().Write(json::Marshal(value) + "\n");
  return {};
}

inline std::string shown(const cli::Command& cmd, std::string_view text) {
  return cli::ShownText(cmd.OutOrStdout(), text);
}

// A text of several lines (a body) escaped with its lines and tabs kept.
inline std::string shownLines(const cli::Command& cmd, std::string_view text) {
  return cli::ShownLines(cmd.OutOrStdout(), text);
}

}  // namespace wispen::cmd::detail

// The flags and leaf shape the memory commands share (memory.cc), and the
// candidates subgroup (candidates.cc).
namespace wispen::cmd::memorycmd {

std::string joinComma(const std::vector<std::string>& values);
// --user, --system, --log-path, --json and --project on every leaf.
void addMemoryFlags(cli::Command& cmd);
void addPagingFlags(cli::Command& cmd);
void addLessonFlags(cli::Command& cmd, bool approve);
std::unique_ptr<cli::Command> memoryLeaf(std::string use, std::string short_help, cli::RunFunc run,
                                         cli::PositionalArgs args);
std::unique_ptr<cli::Command> newCandidatesCommand();

}  // namespace wispen::cmd::memorycmd
