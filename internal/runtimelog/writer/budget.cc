#include "internal/runtimelog/writer/budget.h"

namespace wispen::runtimelog::writer {

Budget::Budget(int64_t limit, std::shared_ptr<Budget> parent)
    : limit_(limit), parent_(std::move(parent)) {}

std::shared_ptr<Budget> NewBudget(int64_t limit) {
  return std::make_shared<Budget>(limit, nullptr);
}

std::shared_ptr<Budget> Budget::Sub(int64_t limit) {
  return std::make_shared<Budget>(limit, shared_from_this());
}

int64_t Budget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int64_t Budget::Remaining() const {
  std::lock_guard lock(mu_);
  return used_ >= limit_ ? 0 : limit_ - used_;
}

bool Budget::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

bool Budget::Reserve(int64_t n) {
  {
    std::lock_guard lock(mu_);
    if (used_ + n > limit_) {
      refused_ = true;
      return false;
    }
    used_ += n;
  }
  if (parent_ && !parent_->Reserve(n)) {
    std::lock_guard lock(mu_);
    used_ -= n;
    refused_ = true;
    return false;
  }
  return true;
}

void Budget::Release(int64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  if (parent_) parent_->Release(n);
}

Status ChargeBudget(Budget* budget, int64_t n) {
  if (budget == nullptr || budget->Reserve(n)) return {};
  return ErrBudgetExceeded;
}

}  // namespace wispen::runtimelog::writer
