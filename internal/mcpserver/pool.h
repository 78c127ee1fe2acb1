// The HTTP transport's workers: a fixed number of threads handle messages,
// a bounded queue holds the ones that wait, and a message beyond both is
// refused at once so that its client can retry. Many clients at once thus
// cost a bounded number of threads and of searches in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wispen::mcpserver {

struct PoolOptions {
  size_t workers = 0;  // 0: DefaultWorkers()
  size_t queued = 32;  // messages waiting for a worker, at most
  // Called by the last worker to fall idle after work, with no message
  // running or waiting: hands freed memory back to the system. Null leaves
  // the memory as it is.
  std::function<void()> on_idle;
};

// One per processor, at least 2 and at most 8: a search reads the whole
// log, so more at once only share the same processors and hold more memory.
size_t DefaultWorkers();

// Returns the heap's free pages to the system (the C library keeps them
// otherwise, in one arena per thread that allocated).
void ReleaseFreeMemory();

class WorkPool {
 public:
  explicit WorkPool(PoolOptions options);
  // Lets the running and waiting messages finish, then stops the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `job` on a worker and returns once it has run (rethrowing what it
  // threw); false at once, without running it, when every worker is busy
  // and the queue is full, or the pool is stopping.
  bool Run(const std::function<void()>& job);

  size_t Workers() const { return threads_.size(); }
  // Messages taken and not yet given to a worker.
  size_t Waiting();

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
    std::exception_ptr thrown;
  };
  void Work();

  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<Job*> waiting_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wispen::mcpserver
