// The start of every event a session collector maps from its runtime's
// store: the fixed envelope of a polled, observed, local event and the facts
// of the session it belongs to.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/event.h"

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

}  // namespace wispen::sessionsync
