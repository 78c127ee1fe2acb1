// Cancellation and deadlines for waits: a `Context` ends when it is cancelled
// or its deadline passes, or when its parent ends. Depends on lib/errors only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "lib/errors/errors.h"

namespace wispen::context {

inline constexpr errors::Sentinel ErrCanceled{"context canceled"};
inline constexpr errors::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

// A shared handle: copies see the same state. Safe to use from several threads.
class Context {
 public:
  // A context that never ends.
  static Context Background();
  // Ends at `deadline` (or earlier, with its parent or a Cancel).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // Ends when Cancel is called (or with its parent).
  static Context WithCancel(const Context& parent);
  // Carries `value` under `key` (any object's address, used only as an
  // identity); it ends with its parent and adds no deadline of its own.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  // Ends this context and every context derived from it; later calls do nothing.
  // Background contexts cannot be cancelled.
  void Cancel() const;
  // Success while running; ErrCanceled or ErrDeadlineExceeded once ended (the
  // first reason that happened, looking up the parents too).
  Status Err() const;
  bool Done() const { return !Err(); }
  // Waits `d` or until the context ends, whichever is first; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by this context or the nearest parent that
  // has one; null when none has.
  std::shared_ptr<void> Value(const void* key) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wispen::context
