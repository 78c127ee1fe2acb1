// The doctor's check of Codex CLI's token usage: whether the live log holds
// usage that a session and a user can be given. Plain values, so that the
// doctor owns the shape of its checks.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtimelog/logscan/logscan.h"

namespace wispen::runtimes::codex::discover {

// One row of the doctor's result, its target aside.
struct DoctorRow {
  std::string name;
  std::string status;
  std::string severity;
  std::string message;
  std::string evidence;
  std::string action;
};

// The token attribution check over what the live log shows: "ok" once a
// turn span arrived, or while no usage at all has; else "warn", with
// `repair` (the command that repairs the runtime's configuration) and a
// restart as its action.
DoctorRow TokenAttributionCheck(const runtimelog::logscan::TurnUsageSignals& signals,
                                std::string_view repair);

}  // namespace wispen::runtimes::codex::discover
