// The start of every event a session collector maps from its runtime's
// store: the fixed envelope of a polled, observed, local event and the facts
// of the session it belongs to.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::sessionsync {

// The facts each event of one session carries, as a mapper keeps them.
struct SessionFacts {
  std::string_view harness = {};
  std::string_view session_id = {};
  std::string_view cwd = {};
  std::string_view model = {};       // with or without its provider; empty: none
  std::string_view repository = {};  // empty: none
  std::string_view branch = {};      // empty: none
};

// NewEvent for the harness (collection method "poll"), origin "local" and
// fidelity "observed", stamped `time`, with the session and its working
// folder, the model without its provider, and the repository and branch
// when they are known.
morvellanobserve::Event StoreEvent(const SessionFacts& facts,
                                   std::chrono::system_clock::time_point time, std::string action,
                                   std::string category, std::string severity, std::string message);

// Marks `e` as the execution of tool `name` (gen_ai operation
// "execute_tool") and gives its gen_ai the tool with a call of id `id`,
// replacing any tool it had; the rest of e.gen_ai stays. Returns that call
// (no arguments or result yet) for the caller to fill; it stays valid while
// e.gen_ai's tool does.
morvellanobserve::GenAIToolCallInfo& SetToolExecution(morvellanobserve::Event& e,
                                                      std::string name, std::string id);

// Gives `e`, whose tool is set, the shell command `cmd` of its call: as the
// tool's command, as the event's command and as its content (kept up to
// 4096 bytes).
void SetShellCommand(morvellanobserve::Event& e, const std::string& cmd);

}  // namespace wispen::sessionsync
