#include "lib/linechunks/linechunks.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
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
  int worker = 0;  // the thread that worked on it
};

// Tasks in flight per thread beyond the memory bound's own limit: enough
// that no thread waits for the next task while the oldest is merged.
constexpr size_t kTasksPerJob = 3;

// The threads of a flight beside the calling one, and the merged tasks
// given back to each to be destroyed there: what a task's work allocated
// is then freed by the thread that allocated it, so that the merging
// thread neither pays for it nor contends for another thread's allocator.
class FlightThreads {
 protected:
  static constexpr int kCaller = -1;  // a task the merging thread worked on itself

  // Starts `count` threads. Each, with `mu_` held, waits until the flight
  // stops, a task is given back to it (destroyed outside the lock) or
  // `ready()`, and then calls `act(lock, i)`, which may release the lock
  // meanwhile.
  template <class Ready, class Act>
  void StartThreads(int count, Ready ready, Act act) {
    threads_.reserve(static_cast<size_t>(count));
    spent_.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, ready, act] {
        std::vector<std::unique_ptr<Task>>& mine = spent_[static_cast<size_t>(i)];
        std::unique_lock lock(mu_);
        for (;;) {
          wake_worker_.wait(lock, [&] { return stop_ || !mine.empty() || ready(); });
          if (stop_) return;
          if (!mine.empty()) {
            std::vector<std::unique_ptr<Task>> done = std::move(mine);
            mine.clear();
            lock.unlock();
            done.clear();
            lock.lock();
            continue;
          }
          act(lock, i);
        }
      });
    }
  }
  bool Started() const { return !threads_.empty(); }

  // Stops the threads and waits for them; idempotent. `also` runs under
  // the lock as they are told to stop.
  template <class Also>
  void StopThreads(Also also) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      also();
    }
    wake_worker_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Gives a merged task back to the thread that worked on it; one the
  // calling thread worked on is destroyed here.
  void Release(std::unique_ptr<Task> task, int worker) {
    if (worker == kCaller || static_cast<size_t>(worker) >= spent_.size()) return;
    {
      std::lock_guard lock(mu_);
      spent_[static_cast<size_t>(worker)].push_back(std::move(task));
    }
    // Every thread is woken: the one the task goes back to may be asleep
    // while another would take the next task.
    wake_worker_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_worker_, wake_merger_;
  bool stop_ = false;

 private:
  std::vector<std::vector<std::unique_ptr<Task>>> spent_;
  std::vector<std::thread> threads_;
};

// Tasks in flight, worked on by `jobs` threads and merged in the order
// made by the calling thread, which is one of the `jobs`: while the task it
// must merge next is not done it works on the next waiting one itself, so
// that it never sleeps while there is work (on a busy machine a sleeping
// thread may wait long for its turn again). `flight` is touched by the
// calling thread alone except for a slot's `done`, which is read under the
// lock.
class TaskFlight : FlightThreads {
 public:
  TaskFlight(int jobs, std::function<void(Task&)> work) : jobs_(jobs), work_(std::move(work)) {}
  // Stops the threads; tasks not merged yet are dropped unmerged.
  ~TaskFlight() { Stop(); }
  TaskFlight(const TaskFlight&) = delete;
  TaskFlight& operator=(const TaskFlight&) = delete;

  // Starts the threads beside the calling one.
  void Start() {
    StartThreads(
        jobs_ - 1, [this] { return !waiting_.empty(); },
        [this](std::unique_lock<std::mutex>& lock, int i) {
          Slot* slot = waiting_.front();
          waiting_.pop_front();
          lock.unlock();
          work_(*slot->task);
          lock.lock();
          slot->worker = i;
          slot->done = true;
          wake_merger_.notify_one();
        });
  }
  using FlightThreads::Started;
  // Works on a task on the calling thread, outside the flight.
  void Work(Task& task) const { work_(task); }

  // Stops the threads and waits for them; idempotent.
  void Stop() {
    StopThreads([this] { waiting_.clear(); });
  }

  void Add(std::unique_ptr<Task> task) {
    bytes_ += task->bytes;
    {
      std::lock_guard lock(mu_);
      flight_.push_back(Slot{std::move(task), false, 0});
      waiting_.push_back(&flight_.back());
    }
    wake_worker_.notify_one();
  }

  // Merges the oldest task with `merge`, working on waiting ones while it
  // is not done; the task is then destroyed by the thread that worked on
  // it, so that what its work allocated is freed by the same thread: the
  // merging thread neither pays for it nor contends for another thread's
  // allocator.
  template <class Merge>
  auto MergeOldest(const Merge& merge) {
    std::unique_ptr<Task> oldest;
    int worker = kCaller;
    {
      std::unique_lock lock(mu_);
      while (!flight_.front().done) {
        if (waiting_.empty()) {
          wake_merger_.wait(lock);
          continue;
        }
        Slot* slot = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        work_(*slot->task);
        lock.lock();
        slot->worker = kCaller;
        slot->done = true;
      }
      oldest = std::move(flight_.front().task);
      worker = flight_.front().worker;
      flight_.pop_front();
    }
    bytes_ -= oldest->bytes;
    struct GiveBack {
      TaskFlight& f;
      std::unique_ptr<Task>& task;
      int worker;
      ~GiveBack() { f.Release(std::move(task), worker); }
    } give_back{*this, oldest, worker};
    return merge(*oldest);
  }

  size_t size() const { return flight_.size(); }
  bool empty() const { return flight_.empty(); }
  size_t bytes() const { return bytes_; }

 private:
  const int jobs_;
  const std::function<void(Task&)> work_;
  std::deque<Slot> flight_;    // in the order made; references stay valid
  std::deque<Slot*> waiting_;  // made and not taken by a thread yet
  size_t bytes_ = 0;           // of the tasks in flight
};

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

  TaskFlight flight(jobs, work);
  flight.Start();
  const size_t max_tasks = static_cast<size_t>(jobs) * kTasksPerJob;
  bool exhausted = false;
  for (;;) {
    // Make tasks while the bounds allow.
    while (!exhausted &&
           (flight.empty() || (flight.size() < max_tasks && flight.bytes() < options.memory_bytes))) {
      auto task = next();
      if (!task) return task.error();
      if (!*task) {
        exhausted = true;
        break;
      }
      flight.Add(std::move(*task));
    }
    if (flight.empty()) return {};
    if (Status st = flight.MergeOldest(merge); !st) return st;
  }
}

namespace {

// Tasks made by whichever thread is free to work on one: a thread that
// has nothing to do makes the next task itself (one thread at a time, so
// that the tasks are made in order) and works on it at once, so that what
// making it read is still in that thread's cache when it is worked on. The
// calling thread merges the tasks in the order made, and makes and works
// on tasks too while the one it merges next is not done; a merged task is
// destroyed by the thread that worked on it, as in TaskFlight.
class PulledFlight : FlightThreads {
 public:
  using Next = std::function<Result<std::unique_ptr<Task>>()>;
  PulledFlight(int jobs, size_t max_tasks, size_t memory_bytes, const Next& next,
               const std::function<void(Task&)>& work)
      : jobs_(jobs), max_tasks_(max_tasks), memory_bytes_(memory_bytes), next_(next), work_(work) {}
  ~PulledFlight() { Stop(); }
  PulledFlight(const PulledFlight&) = delete;
  PulledFlight& operator=(const PulledFlight&) = delete;

  void Start() {
    StartThreads(
        jobs_ - 1, [this] { return CanMake(); },
        [this](std::unique_lock<std::mutex>& lock, int i) { MakeAndWork(lock, i); });
  }

  // Merges every task in the order made; the first error of `next` or
  // `merge` stops the run and is returned.
  Status Run(const std::function<Status(Task&)>& merge) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (error_) return *error_;
      if (!flight_.empty() && flight_.front().done) {
        std::unique_ptr<Task> oldest = std::move(flight_.front().task);
        const int worker = flight_.front().worker;
        const size_t bytes = oldest->bytes;
        flight_.pop_front();
        // Counted in flight until it is merged.
        merging_ = true;
        lock.unlock();
        Status st = merge(*oldest);
        Release(std::move(oldest), worker);
        lock.lock();
        merging_ = false;
        bytes_ -= bytes;
        // Room for another task.
        wake_worker_.notify_one();
        if (!st) return st;
        continue;
      }
      if (flight_.empty() && exhausted_) return {};
      if (CanMake()) {
        MakeAndWork(lock, kCaller);
        continue;
      }
      wake_merger_.wait(lock);
    }
  }

  void Stop() {
    StopThreads([] {});
  }

 private:
  struct Slot {
    std::unique_ptr<Task> task;
    bool done = false;
    int worker = kCaller;
  };

  // With the lock held: whether a thread may make the next task.
  bool CanMake() const {
    const size_t held = flight_.size() + (merging_ ? 1 : 0);
    return !making_ && !exhausted_ && !stop_ && (held == 0 || (held < max_tasks_ && bytes_ < memory_bytes_));
  }

  // With the lock held (released meanwhile): makes the next task and works
  // on it.
  void MakeAndWork(std::unique_lock<std::mutex>& lock, int worker) {
    making_ = true;
    lock.unlock();
    Result<std::unique_ptr<Task>> task = next_();
    lock.lock();
    making_ = false;
    if (!task || !*task) {
      if (!task && !error_) error_ = task.error();
      exhausted_ = true;
      wake_merger_.notify_one();
      return;
    }
    bytes_ += (*task)->bytes;
    flight_.push_back(Slot{std::move(*task), false, worker});
    Slot& slot = flight_.back();
    // Another thread may make the next task while this one works.
    wake_worker_.notify_one();
    wake_merger_.notify_one();
    lock.unlock();
    work_(*slot.task);
    lock.lock();
    slot.done = true;
    wake_merger_.notify_one();
  }

  const int jobs_;
  const size_t max_tasks_, memory_bytes_;
  const Next& next_;
  const std::function<void(Task&)>& work_;
  std::deque<Slot> flight_;  // in the order made; references stay valid
  std::optional<Error> error_;
  bool making_ = false, exhausted_ = false;
  bool merging_ = false;  // a task taken from `flight_` is being merged
  size_t bytes_ = 0;      // of the tasks made and not merged yet
};

// RunOrdered with tasks made by the threads that work on them.
Status RunPulled(const RunOptions& options, const PulledFlight::Next& next, const std::function<void(Task&)>& work,
                 const std::function<Status(Task&)>& merge) {
  const int jobs = ResolveJobs(options.jobs);
  if (jobs <= 1) return RunOrdered(options, next, work, merge);
  PulledFlight flight(jobs, static_cast<size_t>(jobs) * kTasksPerJob, options.memory_bytes, next, work);
  flight.Start();
  return flight.Run(merge);
}

}  // namespace

struct OrderedPipe::State {
  State(const RunOptions& run, std::function<void(Task&)> work_on, std::function<void(Task&)> merge_with)
      : options(run), jobs(ResolveJobs(run.jobs)), merge(std::move(merge_with)), flight(jobs, std::move(work_on)) {}
  RunOptions options;
  int jobs = 1;
  std::function<void(Task&)> merge;
  TaskFlight flight;
};

OrderedPipe::OrderedPipe(const RunOptions& options, std::function<void(Task&)> work,
                         std::function<void(Task&)> merge)
    : s_(std::make_unique<State>(options, std::move(work), std::move(merge))) {}

OrderedPipe::~OrderedPipe() = default;

void OrderedPipe::Push(std::unique_ptr<Task> task) {
  State& s = *s_;
  if (s.jobs <= 1) {
    s.flight.Work(*task);
    s.merge(*task);
    return;
  }
  if (!s.flight.Started() && !s.flight.empty()) s.flight.Start();
  s.flight.Add(std::move(task));
  const size_t max_tasks = static_cast<size_t>(s.jobs) * kTasksPerJob;
  while (!s.flight.empty() && (s.flight.size() > max_tasks || s.flight.bytes() >= s.options.memory_bytes))
    s.flight.MergeOldest(s.merge);
}

void OrderedPipe::Drain() {
  while (!s_->flight.empty()) s_->flight.MergeOldest(s_->merge);
}

size_t OrderedPipe::InFlight() const { return s_->flight.size(); }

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

  // Takes back the buffer of a chunk for a later chunk: a buffer used
  // again is in memory already, while a fresh one costs a page fault per
  // page that the read touches, and its free on another thread. Safe to
  // call from any thread.
  void Recycle(std::string&& text) {
    if (text.capacity() < options_.chunk_bytes) return;
    std::lock_guard lock(spare_mu_);
    if (spare_.size() >= kMaxSpare) return;
    spare_.push_back(std::move(text));
  }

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
  // Spare buffers kept beyond those in flight; more are freed.
  static constexpr size_t kMaxSpare = 64;

  std::string TakeSpare() {
    std::string s;
    {
      std::lock_guard lock(spare_mu_);
      if (spare_.empty()) return s;
      s = std::move(spare_.back());
      spare_.pop_back();
    }
    s.clear();
    return s;
  }

  // Reads up to `want` bytes at the end of `into`; 0 at the file's end.
  Result<size_t> Read(std::string& into, size_t want) {
    const LineFile& f = files_[file_];
    if (f.limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), f.limit - read_));
    if (want == 0) return size_t{0};
    const size_t old = into.size();
    if (into.capacity() < old + want) into.reserve(std::max(old + want, 2 * into.capacity()));
    ssize_t n = 0;
    int e = 0;
    // The bytes are read straight into the buffer, never zero-filled first.
    into.resize_and_overwrite(old + want, [&](char* p, size_t) {
      do {
        n = ::read(f.fd, p + old, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) e = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return sys::ErrnoError(e, "read", f.path);
    read_ += n;
    if (f.consumed != nullptr) *f.consumed = read_;
    return static_cast<size_t>(n);
  }

  // The whole lines before `end` of the buffer, as a chunk; the buffer keeps
  // what follows.
  void Cut(size_t end) {
    if (end == 0) return;
    std::unique_ptr<Chunk> c = make_();
    c->file = file_;
    c->offset = buf_offset_;
    c->first_line = buf_line_;
    // The chunk takes the buffer; the unfinished line after `end` (short,
    // mostly) is copied to a spare one, with room for the two reads a chunk
    // mostly takes, so that the buffer never grows (and is copied) midway.
    const std::string_view tail = std::string_view(buf_).substr(end);
    std::string rest = TakeSpare();
    // A spare buffer is made big enough once, with room for most tails, so
    // that buffers taken back are not made again for a longer tail.
    const size_t room = 2 * options_.chunk_bytes + tail.size() + 4096;
    if (rest.capacity() < room) rest.reserve(std::max(room, 2 * options_.chunk_bytes + (size_t{64} << 10)));
    rest.assign(tail);
    c->text = std::move(buf_);
    c->text.resize(end);
    buf_ = std::move(rest);
    c->bytes = c->text.size();
    buf_offset_ += end;
    buf_line_ = line_;
    scan_ -= end;
    line_start_ -= end;
    ready_.push_back(std::move(c));
  }

  void TooLong(bool no_break = false) {
    std::unique_ptr<Chunk> c = make_();
    c->file = file_;
    c->offset = buf_offset_;
    c->first_line = line_;
    c->too_long = true;
    c->no_break = no_break;
    ready_.push_back(std::move(c));
    ++line_;
    buf_line_ = line_;
  }

  void NextFile() {
    ++file_;
    read_ = 0;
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
        TooLong(/*no_break=*/true);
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
        TooLong(/*no_break=*/true);
      } else if (options_.hold_unfinished && line_start_ < buf_.size()) {
        Cut(line_start_);
        std::unique_ptr<Chunk> c = make_();
        c->file = file_;
        c->offset = buf_offset_;
        c->first_line = line_;
        c->text = std::move(buf_);
        c->bytes = c->text.size();
        c->unfinished = true;
        ready_.push_back(std::move(c));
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
  std::mutex spare_mu_;             // guards spare_
  std::vector<std::string> spare_;  // buffers of worked or merged chunks
  size_t file_ = 0;
  int64_t read_ = 0;          // bytes of the file read so far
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
  // The chunks are read by the threads that work on them, so that a chunk
  // is decoded where it was read, and the cutter's buffers go back from
  // any thread.
  if (!options.merge_reads_text) {
    // The buffer goes back as soon as the chunk is worked on.
    return RunPulled(
        options.run, [&] { return cutter.Next(); },
        [&](Task& t) {
          work(t);
          auto& c = static_cast<Chunk&>(t);
          if (c.unfinished) return;  // its text is what it hands over
          cutter.Recycle(std::move(c.text));
          c.text = std::string();
        },
        merge);
  }
  // A merged chunk's buffer goes back to the cutter before the task is
  // destroyed on the thread that worked on it.
  return RunPulled(
      options.run, [&] { return cutter.Next(); }, work,
      [&](Task& t) {
        Status st = merge(t);
        cutter.Recycle(std::move(static_cast<Chunk&>(t).text));
        return st;
      });
}

}  // namespace detail

}  // namespace wispen::linechunks
