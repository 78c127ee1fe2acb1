#include "lib/linechunks/linechunks.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/sys/sys.h"

namespace wispen::linechunks {

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int ResolveJobs(int jobs) { return jobs > 0 ? jobs : AvailableCores(); }

namespace {

// A task made and not merged yet; `done` once a thread has worked on it.
struct Slot {
  std::unique_ptr<Task> task;
  bool done = false;
};

// Tasks in flight per thread beyond the memory bound's own limit: enough
// that no thread waits for the next task while the oldest is merged.
constexpr size_t kTasksPerJob = 4;

}  // namespace

Status RunOrdered(const RunOptions& options, const std::function<Result<std::unique_ptr<Task>>()>& next,
                  const std::function<void(Task&)>& work, const std::function<Status(Task&)>& merge) {
  const int jobs = ResolveJobs(options.jobs);
  if (jobs <= 1) {
    for (;;) {
      auto task = next();
      if (!task) return task.error();
      if (!*task) return {};
      work(**task);
      if (Status st = merge(**task); !st) return st;
    }
  }

  std::mutex mu;
  std::condition_variable wake_worker, wake_merger;
  std::deque<Slot> flight;       // in the order made; references stay valid
  std::deque<Slot*> waiting;     // made and not taken by a thread yet
  bool stop = false;

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        wake_worker.wait(lock, [&] { return stop || !waiting.empty(); });
        if (stop) return;
        Slot* slot = waiting.front();
        waiting.pop_front();
        lock.unlock();
        work(*slot->task);
        lock.lock();
        slot->done = true;
        wake_merger.notify_one();
      }
    });
  }
  auto finish = [&](Status st) {
    {
      std::lock_guard lock(mu);
      stop = true;
      waiting.clear();
    }
    wake_worker.notify_all();
    for (std::thread& t : threads) t.join();
    return st;
  };

  const size_t max_tasks = static_cast<size_t>(jobs) * kTasksPerJob;
  size_t bytes = 0;  // of the tasks in flight
  bool exhausted = false;
  for (;;) {
    // Make tasks while the bounds allow; `flight` is touched by this thread
    // alone except for a slot's `done`, which is read under the lock.
    while (!exhausted && (flight.empty() || (flight.size() < max_tasks && bytes < options.memory_bytes))) {
      auto task = next();
      if (!task) return finish(task.error());
      if (!*task) {
        exhausted = true;
        break;
      }
      bytes += (*task)->bytes;
      std::lock_guard lock(mu);
      flight.push_back(Slot{std::move(*task), false});
      waiting.push_back(&flight.back());
      wake_worker.notify_one();
    }
    if (flight.empty()) return finish({});
    std::unique_ptr<Task> oldest;
    {
      std::unique_lock lock(mu);
      wake_merger.wait(lock, [&] { return flight.front().done; });
      oldest = std::move(flight.front().task);
      flight.pop_front();
    }
    bytes -= oldest->bytes;
    if (Status st = merge(*oldest); !st) return finish(st);
  }
}

namespace detail {

namespace {

// Cuts files into chunks of whole lines as ReadLines-style readers split
// them: a line of max_line bytes or more before its line break, or at the
// end of the file without one, is too long.
class Cutter {
 public:
  Cutter(const std::vector<LineFile>& files, const ChunkOptions& options,
         const std::function<std::unique_ptr<Chunk>()>& make)
      : files_(files), options_(options), make_(make) {}

  Result<std::unique_ptr<Task>> Next() {
    while (ready_.empty()) {
      if (file_ >= files_.size()) return std::unique_ptr<Task>();
      if (Status st = Fill(); !st) return st.error();
    }
    std::unique_ptr<Chunk> c = std::move(ready_.front());
    ready_.pop_front();
    return std::unique_ptr<Task>(std::move(c));
  }

 private:
  // Reads up to `want` bytes at the end of `into`; 0 at the file's end.
  Result<size_t> Read(std::string& into, size_t want) {
    const size_t old = into.size();
    into.resize(old + want);
    for (;;) {
      const ssize_t n = ::read(files_[file_].fd, into.data() + old, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        into.resize(old);
        return sys::ErrnoError(e, "read", files_[file_].path);
      }
      into.resize(old + static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
  }

  // The whole lines before `end` of the buffer, as a chunk; the buffer keeps
  // what follows.
  void Cut(size_t end) {
    if (end == 0) return;
    std::unique_ptr<Chunk> c = make_();
    c->file = file_;
    c->offset = buf_offset_;
    c->first_line = buf_line_;
    if (end == buf_.size()) {
      c->text = std::move(buf_);
      buf_.clear();
    } else {
      c->text.assign(buf_, 0, end);
      buf_.erase(0, end);
    }
    c->bytes = c->text.size();
    buf_offset_ += end;
    buf_line_ = line_;
    scan_ -= end;
    line_start_ -= end;
    ready_.push_back(std::move(c));
  }

  void TooLong() {
    std::unique_ptr<Chunk> c = make_();
    c->file = file_;
    c->offset = buf_offset_;
    c->first_line = line_;
    c->too_long = true;
    ready_.push_back(std::move(c));
    ++line_;
    buf_line_ = line_;
  }

  void NextFile() {
    ++file_;
    buf_.clear();
    buf_offset_ = 0;
    buf_line_ = line_ = 1;
    scan_ = line_start_ = 0;
    skipping_ = false;
  }

  Status Fill() {
    if (skipping_) {
      // The rest of a too-long line is read through a small buffer and
      // dropped, up to its line break.
      std::string scratch;
      scratch.reserve(options_.chunk_bytes);
      auto n = Read(scratch, std::max<size_t>(options_.chunk_bytes, 1));
      if (!n) return n.error();
      if (*n == 0) {
        buf_offset_ = skip_line_offset_;
        TooLong();
        NextFile();
        return {};
      }
      const size_t nl = scratch.find('\n');
      skip_offset_ += *n;
      if (nl == std::string::npos) return {};
      const uint64_t line_offset = skip_offset_ - *n + nl + 1;
      buf_offset_ = skip_line_offset_;
      TooLong();
      skipping_ = false;
      buf_.assign(scratch, nl + 1);
      buf_offset_ = line_offset;
      scan_ = line_start_ = 0;
      return {};
    }
    auto n = Read(buf_, std::max<size_t>(options_.chunk_bytes, 1));
    if (!n) return n.error();
    if (*n == 0) {
      // The file's last line may lack its line break.
      if (buf_.size() - line_start_ >= options_.max_line) {
        Cut(line_start_);
        buf_.clear();
        scan_ = line_start_ = 0;
        TooLong();
      } else {
        Cut(buf_.size());
      }
      NextFile();
      return {};
    }
    for (;;) {
      const void* at = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
      if (at == nullptr) break;
      const size_t nl = static_cast<size_t>(static_cast<const char*>(at) - buf_.data());
      if (nl - line_start_ >= options_.max_line) {
        // A too-long line inside what was read: the lines before it, then it.
        const size_t length = nl - line_start_;
        Cut(line_start_);
        const uint64_t after = buf_offset_ + length + 1;
        buf_.erase(0, length + 1);
        TooLong();
        buf_offset_ = after;
        scan_ = line_start_ = 0;
        continue;
      }
      ++line_;
      line_start_ = scan_ = nl + 1;
    }
    scan_ = buf_.size();
    if (buf_.size() - line_start_ >= options_.max_line) {
      // The line read so far is already too long: it is not held.
      Cut(line_start_);
      skip_line_offset_ = buf_offset_;
      skip_offset_ = buf_offset_ + buf_.size();
      buf_.clear();
      buf_.shrink_to_fit();
      scan_ = line_start_ = 0;
      skipping_ = true;
      return {};
    }
    if (line_start_ >= options_.chunk_bytes) Cut(line_start_);
    return {};
  }

  const std::vector<LineFile>& files_;
  const ChunkOptions& options_;
  const std::function<std::unique_ptr<Chunk>()>& make_;
  std::deque<std::unique_ptr<Chunk>> ready_;
  size_t file_ = 0;
  std::string buf_;           // bytes of the file from buf_offset_ on
  uint64_t buf_offset_ = 0;
  int64_t buf_line_ = 1;      // the number of the line buf_ starts with
  int64_t line_ = 1;          // the number of the line at line_start_
  size_t scan_ = 0;           // line breaks before it have been found
  size_t line_start_ = 0;     // where the unfinished line starts
  bool skipping_ = false;     // within a too-long line
  uint64_t skip_line_offset_ = 0;  // where that line starts
  uint64_t skip_offset_ = 0;       // how far it has been read
};

}  // namespace

Status RunChunks(const std::vector<LineFile>& files, const ChunkOptions& options,
                 const std::function<std::unique_ptr<Chunk>()>& make, const std::function<void(Task&)>& work,
                 const std::function<Status(Task&)>& merge) {
  Cutter cutter(files, options, make);
  return RunOrdered(
      options.run, [&] { return cutter.Next(); },
      work, merge);
}

}  // namespace detail

}  // namespace wispen::linechunks
