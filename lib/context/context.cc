#include "lib/context/context.h"

#include <condition_variable>
#include <mutex>

namespace wispen::context {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  bool cancellable = false;
  bool canceled = false;  // guarded by Hub().mu
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

namespace {

// One lock and one condition for every context: cancellation is rare, and a
// single condition lets a wait on a child wake when any ancestor is cancelled.
struct HubState {
  std::mutex mu;
  std::condition_variable cv;
};
HubState& Hub() {
  static HubState* hub = new HubState;
  return *hub;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = deadline;
  s->cancellable = true;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->cancellable = true;
  return Context(std::move(s));
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

void Context::Cancel() const {
  if (!state_->cancellable) return;
  {
    std::lock_guard<std::mutex> lock(Hub().mu);
    state_->canceled = true;
  }
  Hub().cv.notify_all();
}

Status Context::Err() const {
  std::lock_guard<std::mutex> lock(Hub().mu);
  Clock::time_point now = Clock::now();
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->canceled) return ErrCanceled;
    if (s->deadline && now >= *s->deadline) return ErrDeadlineExceeded;
  }
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> out;
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!out || *s->deadline < *out)) out = s->deadline;
  }
  return out;
}

bool Context::WaitFor(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock<std::mutex> lock(Hub().mu);
  auto canceled = [&] {
    for (const State* s = state_.get(); s; s = s->parent.get()) {
      if (s->canceled) return true;
    }
    return false;
  };
  Hub().cv.wait_until(lock, until, canceled);
  lock.unlock();
  return Done();
}

}  // namespace wispen::context
