// `wispen handoff resume` and the hidden `handoff _launch`: the replaceable
// operations they reach, and the helpers that show a plan.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/handoff/detached.h"
#include "internal/handoff/plan.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

extern std::function<Result<std::string>(std::string_view)> handoffLookPath;
extern std::function<Result<int>(const handoff::LaunchStreams&, const handoff::Plan&)>
    handoffLaunch;
extern std::function<Result<handoff::DetachedResult>(const handoff::Plan&,
                                                     handoff::DetachedOptions)>
    handoffLaunchDetached;
// True only when standard input and output are both terminals.
bool defaultHandoffIsInteractive();
extern std::function<bool()> handoffIsInteractive;
// Ends the process with a status (through exitProcess by default).
void defaultHandoffExit(int code);
extern std::function<void(int)> handoffExit;
// This program's own path.
Result<std::string> defaultHandoffExecutable();
extern std::function<Result<std::string>()> handoffExecutable;

// Each word quoted for a POSIX shell, joined by spaces.
std::string shellCommand(const std::vector<std::string>& words);
void describeHandoffPlan(cli::Writer& out, const handoff::Plan& plan);
std::string describeHandoffEnv(const std::map<std::string, std::string>& overrides);
// Asks "Continue? [Y/n] " and reads one line from `in_fd`.
bool confirmHandoff(int in_fd, cli::Writer& out);

// Adds `resume` and `_launch` to the handoff group.
void addHandoffResumeCommands(cli::Command& group);

}  // namespace wispen::cmd
