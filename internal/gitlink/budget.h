// The time budget of one git hook run: when it started, which phase it is
// in, how many git processes it started, and whether and where it ran out of
// time; the "git.hook_budget_exceeded" event an overrun yields; and the scan
// of the runtime log that finds these events again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/context/context.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::gitlink {

inline constexpr std::string_view kBudgetAction = "git.hook_budget_exceeded";

// The account of one hook run; owned by the hook's main flow (only the spawn
// counter is touched from other threads).
class HookRun {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  HookRun(std::string hook, std::chrono::milliseconds budget)
      : Hook(std::move(hook)), Budget(budget) {}

  std::string Hook;
  std::chrono::milliseconds Budget;
  std::function<TimePoint()> Now;                     // optional; the system clock when absent
  std::function<void(const std::string&)> OnPhase;  // optional

  // Records the start and returns `ctx` carrying the run's spawn counter.
  context::Context Start(const context::Context& ctx);
  // Enters a phase.
  void Phase(const std::string& name);
  // False unless `ctx` ended through its deadline; then records the overrun
  // (cut short when `step_error` is set) and answers true.
  bool Check(const context::Context& ctx, const Status& step_error);
  // Records running out of time in the current phase (the first call fixes
  // the phase and the time into it; every call ORs in `cut_short`).
  void RanOut(bool cut_short);
  // The overrun, when the run ran out of time.
  std::optional<morvellanobserve::VCSHookInfo> Overrun() const;
  // The budget event of an overrun, when there was one.
  std::optional<morvellanobserve::Event> Event(const std::string& repository,
                                               const std::string& agent_version) const;
  int64_t Spawns() const { return spawns_->load(); }

 private:
  TimePoint now() const;

  std::shared_ptr<std::atomic<int64_t>> spawns_ = std::make_shared<std::atomic<int64_t>>(0);
  TimePoint start_{};
  std::string phase_;
  TimePoint phase_start_{};
  std::string ran_out_;
  std::chrono::nanoseconds ran_out_after_{0};
  bool cut_short_ = false;
};

// The duration rounded to the nearest 100 ms (halves away from zero), in the
// notation 0s, 100ms, 3s, 3.1s, 1m2.5s, 1h0m0.1s.
std::string formatMS(int64_t ms);

// One overrun found in the log.
struct BudgetOverrun {
  std::string Timestamp;   // as written
  std::string Repository;  // left out of JSON when empty
  morvellanobserve::VCSHookInfo Hook;

  // "<hook> in <phase>, <elapsed> of <budget>, cut short|finished late".
  std::string Describe() const;
};

struct BudgetOverruns {
  std::string Since;  // the window start as an event timestamp
  int64_t Count = 0;
  int64_t CutShort = 0;
  std::optional<BudgetOverrun> Last;
};

// The overruns recorded in the runtime log and its archives .1 to .5 at or
// after `since`, of `repository` only when it is not empty. Never fails:
// unreadable files, foreign lines and lines over 4 MiB are passed over.
BudgetOverruns ScanBudgetOverruns(const std::string& log_path, const std::string& repository,
                                  std::chrono::system_clock::time_point since);

}  // namespace wispen::gitlink
