#include "internal/mcpserver/pool.h"

#include <malloc.h>

#include <algorithm>
#include <exception>

namespace wispen::mcpserver {

size_t DefaultWorkers() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 2, 8);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

WorkPool::WorkPool(PoolOptions options) : options_(std::move(options)) {
  const size_t n = options_.workers == 0 ? DefaultWorkers() : options_.workers;
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkPool::Run(const std::function<void()>& job) {
  Job mine{&job, false, nullptr};
  std::unique_lock lock(mu_);
  // A message is taken when a worker is free for it, or when the queue has
  // room behind the ones already waiting.
  const size_t idle = threads_.size() - std::min(threads_.size(), running_);
  if (stopping_ || waiting_.size() >= idle + options_.queued) {
    return false;
  }
  waiting_.push_back(&mine);
  work_.notify_one();
  finished_.wait(lock, [&] { return mine.done; });
  // What the job threw is thrown here, in the caller, as if it had run here.
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return true;
}

size_t WorkPool::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, nothing left
    Job* job = waiting_.front();
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      (*job->fn)();
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    job->thrown = thrown;
    --running_;
    job->done = true;
    finished_.notify_all();
    if (running_ == 0 && waiting_.empty() && options_.on_idle) {
      // Nothing runs or waits: what the finished messages freed goes back
      // to the system. New messages are taken meanwhile by other workers.
      lock.unlock();
      options_.on_idle();
      lock.lock();
    }
  }
}

}  // namespace wispen::mcpserver
