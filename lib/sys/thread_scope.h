#pragma once
// A slot for one scope at a time that is in force only on the thread that
// opened it. A pass that keeps what it learns for its own length (a status
// report's reads, its probes) opens such a scope; the code below it asks for
// the scope of its own thread, so the work of another thread never meets the
// pass's answers. The slot is not thread-local, so the threads a program
// starts do not each carry it.
#include <atomic>
#include <thread>

namespace wispen::sys {

template <class Scope>
class ThreadScopeSlot {
 public:
  // Puts `scope` in the slot for this thread unless a scope is in it
  // already; a scope opened while another is in force keeps nothing, and its
  // thread reads as without one.
  void Enter(Scope* scope) {
    Scope* none = nullptr;
    if (scope_.compare_exchange_strong(none, scope)) thread_.store(std::this_thread::get_id());
  }

  // Empties the slot if `scope` is in it.
  void Leave(Scope* scope) {
    if (scope_.load() != scope) return;
    // The thread first, so no other thread takes this scope for its own.
    thread_.store(std::thread::id());
    scope_.store(nullptr, std::memory_order_release);
  }

  // The scope in force on this thread, or null.
  Scope* OfThisThread() const {
    Scope* scope = scope_.load(std::memory_order_acquire);
    if (scope == nullptr || thread_.load() != std::this_thread::get_id()) return nullptr;
    return scope;
  }

 private:
  std::atomic<Scope*> scope_{nullptr};
  std::atomic<std::thread::id> thread_{};
};

}  // namespace wispen::sys
