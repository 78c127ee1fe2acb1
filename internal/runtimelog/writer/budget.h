// Limits of one back-filling run over the runtime log: a byte `Budget` (with
// child budgets drawing on a parent) and a `RetentionGuard` that refuses a
// rotation which would push the run's own lines out of the local view. The
// writer consults both while it holds the log lock. Neither knows events or
// the writer itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::writer {

// Returned when a line does not fit the run's byte budget.
inline constexpr errors::Sentinel ErrBudgetExceeded{"the byte budget for this backfill is spent"};

// A cap on the bytes one run may append. Safe to share between the tasks of
// a run; a child never holds its own lock while it calls its parent.
class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // Use NewBudget or Sub.
  Budget(int64_t limit, std::shared_ptr<Budget> parent);

  // A new child budget of `limit` bytes that also draws on this one.
  std::shared_ptr<Budget> Sub(int64_t limit);

  int64_t Used() const;
  // limit minus used, never below 0.
  int64_t Remaining() const;
  // Some reservation was refused here (or by an ancestor on its behalf).
  bool Refused() const;

  // Charges `n` bytes when this budget and every ancestor have room;
  // otherwise charges nothing and marks every budget from the refusing one
  // down to this one refused.
  bool Reserve(int64_t n);
  // Gives back what Reserve charged, here and in every ancestor.
  void Release(int64_t n);

 private:
  mutable std::mutex mu_;
  int64_t limit_;
  int64_t used_ = 0;
  bool refused_ = false;
  std::shared_ptr<Budget> parent_;
};

// A budget without parent.
std::shared_ptr<Budget> NewBudget(int64_t limit);

// Reserve as the writer uses it: OK, or ErrBudgetExceeded. An absent budget
// always has room.
Status ChargeBudget(Budget* budget, int64_t n);

}  // namespace wispen::runtimelog::writer
