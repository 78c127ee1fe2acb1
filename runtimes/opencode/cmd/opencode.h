// `wispen endpoint opencode|kilo sync|status`: the OpenCode and Kilo Code
// session collectors by hand, and where each keeps its cursor file in each
// mode (the all-runtime sweep resolves them the same way).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/cli/cli.h"
#include "runtimes/opencode/store/collect.h"

namespace wispen::cmd {

// The cursor files: a non-blank --state as given (untrimmed); in user mode
// the collector's default; in system mode opencode-sessions.json or
// kilo-sessions.json beside the system runtime log (the user default when
// that log's folder is empty or ".").
std::string resolveOpenCodeStatePath(const std::string& state, bool user_mode);
std::string resolveKiloStatePath(const std::string& state, bool user_mode);

// The human reports of one sync.
void reportOpenCodeSweep(cli::Writer& out, const opencodesession::Summary& s);
void reportKiloSweep(cli::Writer& out, const opencodesession::Summary& s);

// The collection pass the commands use. Replaceable for tests.
extern std::function<sessionsync::Collected<opencodesession::Summary>(
    const opencodesession::CollectOptions&)>
    opencodeCollectOnce;

namespace detail {
// What tells the OpenCode and Kilo Code groups apart.
struct OpenCodeFlavor {
  std::string harness;  // "opencode" or "kilo_code"
  std::string word;     // "opencode" or "kilo": the group's name, report and error lines
  std::string display;  // "OpenCode" or "Kilo Code": status lines
  std::string data_dir_help;
  std::string state_help;
  std::function<std::string(const std::string&, bool)> resolve_state;
  std::function<void(cli::Writer&, const opencodesession::Summary&)> report;
  std::string short_help;  // the group's
  std::string long_help;   // the group's
  std::string sync_help;
  std::string status_help;
};
// The group `wispen endpoint WORD` with its sync and status commands.
std::unique_ptr<cli::Command> newOpenCodeGroup(const OpenCodeFlavor& flavor);
}  // namespace detail

}  // namespace wispen::cmd
