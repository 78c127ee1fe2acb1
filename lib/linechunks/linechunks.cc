#include "lib/linechunks/linechunks.h"

#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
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


// Regular files are read without a reader the threads share: each file is
// cut into blocks of about chunk_bytes at fixed offsets, and the thread that
// takes a block (by its index, from one atomic counter) reads it itself with
// positional reads. A block's lines are those that start in it: a line that
// straddles a block's end is finished by the thread whose block it starts
// in, and the next block's thread passes over its end. A line's number
// follows from the line breaks before it: each thread counts its block's
// breaks, and a thread that finds a block before its own not counted yet
// (its thread may have been put to sleep) soon counts that block itself
// rather than wait. The chunks a block makes wait in the block's slot of a
// window and are merged in block order by the calling thread, which works on
// blocks too while the block it merges next is not done; the window bounds
// the memory held. No lock is taken: a thread sleeps only while the window
// is full, the calling thread only when it has nothing to merge and no block
// to take.
class BlockRun {
 public:
  BlockRun(const std::vector<LineFile>& files, const ChunkOptions& options,
           const std::function<std::unique_ptr<Chunk>()>& make, const std::function<void(Task&)>& work,
           const std::function<Status(Task&)>& merge)
      : files_(files), options_(options), make_(make), work_(work), merge_(merge) {}
  ~BlockRun() { Finish(); }
  BlockRun(const BlockRun&) = delete;
  BlockRun& operator=(const BlockRun&) = delete;

  // Plans the blocks of the files; false when one is not a regular file
  // (the files are then read as streams).
  bool Plan() {
    int64_t total = 0;
    plans_.reserve(files_.size());
    for (const LineFile& f : files_) {
      struct stat st {};
      if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
      const off_t at = ::lseek(f.fd, 0, SEEK_CUR);
      if (at < 0) return false;
      FilePlan p;
      p.start = p.done = at;
      p.cap = f.limit >= 0 ? p.start + f.limit : std::numeric_limits<int64_t>::max();
      p.end = std::max<int64_t>(p.start, std::min<int64_t>(st.st_size, p.cap));
      total += p.end - p.start;
      plans_.push_back(p);
    }
    // Blocks of chunk_bytes, or larger where so many would take much memory.
    block_ = static_cast<int64_t>(std::max<size_t>(options_.chunk_bytes, 1));
    block_ = std::max<int64_t>(block_, (total + kMaxBlocks - 1) / kMaxBlocks);
    size_t blocks = 0;
    for (FilePlan& p : plans_) {
      p.first_block = blocks;
      p.blocks = static_cast<size_t>((p.end - p.start + block_ - 1) / block_);
      blocks += p.blocks;
    }
    blocks_ = static_cast<uint32_t>(blocks);
    file_of_.resize(blocks);
    count_ = std::make_unique<std::atomic<int64_t>[]>(blocks);
    before_ = std::make_unique<std::atomic<int64_t>[]>(blocks);
    for (size_t i = 0; i < plans_.size(); ++i) {
      const FilePlan& p = plans_[i];
      for (size_t b = p.first_block; b < p.first_block + p.blocks; ++b) {
        file_of_[b] = static_cast<uint32_t>(i);
        count_[b].store(-1, std::memory_order_relaxed);
        before_[b].store(b == p.first_block ? 0 : -1, std::memory_order_relaxed);
      }
    }
    return true;
  }

  Status Run() {
    const int jobs =
        static_cast<int>(std::clamp<int64_t>(ResolveJobs(options_.run.jobs), 1, std::max<uint32_t>(blocks_, 1)));
    const size_t by_memory = options_.run.memory_bytes / static_cast<size_t>(block_);
    window_ = static_cast<uint32_t>(std::clamp<size_t>(by_memory, 1, static_cast<size_t>(jobs) * kTasksPerJob));
    wake_every_ = std::max<uint32_t>(1, window_ / 4);
    slots_ = std::make_unique<Slot[]>(window_);
    workers_ = std::make_unique<Worker[]>(static_cast<size_t>(jobs));
    workers_count_ = static_cast<size_t>(jobs);
    threads_.reserve(workers_count_ - 1);
    for (size_t i = 1; i < workers_count_; ++i) {
      threads_.emplace_back([this, i] { Loop(workers_[i], static_cast<int>(i)); });
    }
    Status result = MergeAll();
    Finish();
    // Each descriptor is left after the bytes handed over, where a read of
    // them would leave it.
    for (size_t i = 0; i < plans_.size(); ++i) {
      const LineFile& f = files_[i];
      (void)::lseek(f.fd, plans_[i].done, SEEK_SET);
      if (f.consumed != nullptr) *f.consumed = plans_[i].done - plans_[i].start;
    }
    return result;
  }

 private:
  // Blocks of one run at most: each takes some 20 bytes while the run lasts.
  static constexpr int64_t kMaxBlocks = int64_t{1} << 20;
  // The bytes the first look for a block's first line reads, and those of
  // each read after it: most lines are shorter than the first.
  static constexpr size_t kFirstProbe = 4096, kProbe = size_t{64} << 10;
  // How long a thread waits for another's count of its block before it
  // counts that block itself: about what counting it costs.
  static constexpr auto kCountWait = std::chrono::microseconds(50);
  static constexpr int kCaller = 0;  // the calling thread's worker

  struct FilePlan {
    int64_t start = 0;  // where the read starts
    int64_t end = 0;    // where the blocks end: the size at the start, within the limit
    int64_t cap = 0;    // no byte at or past it is read
    size_t first_block = 0, blocks = 0;
    int64_t done = 0;  // the end of the bytes merged
  };

  // What a block made: its chunks in order, or the error its read met.
  struct Batch {
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::optional<Error> error;
    size_t file = 0;
    int64_t end = -1;  // the offset after the bytes its lines took; -1: it holds none
    int worker = kCaller;
    Batch* next = nullptr;  // in its worker's list of merged batches
  };

  struct Slot {
    std::atomic<uint32_t> done{0};  // the block whose batch it holds, plus 1
    Batch* batch = nullptr;
  };

  struct alignas(64) Worker {
    // Batches merged, to be destroyed by the thread that made them: what
    // their work allocated is then freed by the thread that allocated it,
    // and the calling thread neither pays for it nor contends for another
    // thread's allocator.
    std::atomic<Batch*> spent{nullptr};
    std::string spare;    // the buffer the next block is read into
    std::string scratch;  // bytes read only to be looked at
  };

  void Finish() {
    if (finished_) return;
    finished_ = true;
    stop_.store(true);
    next_.store(blocks_);
    // A thread waiting for room in the window sees the stop.
    merged_.store(std::numeric_limits<uint32_t>::max());
    merged_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (uint32_t i = 0; i < window_; ++i) {
      delete slots_[i].batch;
      slots_[i].batch = nullptr;
    }
    // What was merged after its thread stopped.
    for (size_t i = 0; i < workers_count_; ++i) FreeSpent(workers_[i]);
  }

  // Destroys the batches merged that the worker made.
  static void FreeSpent(Worker& w) {
    for (Batch* b = w.spent.exchange(nullptr, std::memory_order_acquire); b != nullptr;) {
      Batch* next = b->next;
      for (std::unique_ptr<Chunk>& c : b->chunks) Recycle(w, std::move(c->text));
      delete b;
      b = next;
    }
  }

  // Keeps the larger of a buffer and the worker's spare, to read into.
  static void Recycle(Worker& w, std::string&& text) {
    if (text.capacity() > w.spare.capacity()) w.spare = std::move(text);
  }

  // Takes the next block when it fits in the window; false when there is
  // none to take now.
  bool TryTake(uint32_t& block) {
    uint32_t n = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (n >= blocks_ || uint64_t{n} >= uint64_t{merged_.load()} + window_) return false;
      if (next_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        block = n;
        return true;
      }
    }
  }

  // A thread beside the calling one: works on blocks while there are any.
  void Loop(Worker& w, int index) {
    for (;;) {
      FreeSpent(w);
      if (stop_.load(std::memory_order_relaxed)) return;
      uint32_t block = 0;
      if (TryTake(block)) {
        Process(w, index, block);
        continue;
      }
      const uint32_t n = next_.load(std::memory_order_relaxed);
      if (n >= blocks_) return;
      // The window is full until the oldest block is merged.
      waiting_.fetch_add(1);
      const uint32_t m = merged_.load();
      if (uint64_t{m} + window_ <= n) merged_.wait(m);
      waiting_.fetch_sub(1);
    }
  }

  // Wakes the threads waiting for room in the window, when there are any
  // and the window has moved on since they were last woken.
  void WakeWaiting(uint32_t merged, bool now) {
    if (merged == woken_at_ || (!now && merged - woken_at_ < wake_every_)) return;
    if (waiting_.load() == 0) return;
    woken_at_ = merged;
    merged_.notify_all();
  }

  Status MergeAll() {
    Worker& self = workers_[kCaller];
    for (uint32_t m = 0; m < blocks_;) {
      Slot& slot = slots_[m % window_];
      if (slot.done.load(std::memory_order_acquire) != m + 1) {
        // No thread waits for the window to move while this one works.
        WakeWaiting(m, true);
        uint32_t block = 0;
        if (TryTake(block)) {
          Process(self, kCaller, block);
          continue;
        }
        // Nothing to take: wait for the block to merge next.
        merger_wants_.store(m + 1);
        for (uint32_t v = slot.done.load(); v != m + 1; v = slot.done.load()) slot.done.wait(v);
        merger_wants_.store(0, std::memory_order_relaxed);
      }
      Batch* batch = slot.batch;
      slot.batch = nullptr;
      Status st = MergeBatch(*batch);
      if (batch->worker == kCaller) {
        for (std::unique_ptr<Chunk>& c : batch->chunks) Recycle(self, std::move(c->text));
        delete batch;
      } else {
        std::atomic<Batch*>& spent = workers_[static_cast<size_t>(batch->worker)].spent;
        batch->next = spent.load(std::memory_order_relaxed);
        while (!spent.compare_exchange_weak(batch->next, batch, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        }
      }
      if (!st) return st;
      merged_.store(++m);
      WakeWaiting(m, false);
    }
    return {};
  }

  Status MergeBatch(Batch& batch) {
    if (batch.error) return *batch.error;
    for (std::unique_ptr<Chunk>& c : batch.chunks) {
      if (Status st = merge_(*c); !st) return st;
    }
    FilePlan& p = plans_[batch.file];
    p.done = std::max(p.done, batch.end);
    return {};
  }

  // Appends up to `want` bytes of file `f` at `pos` to `into`: fewer only at
  // the file's end.
  Result<size_t> ReadAt(size_t f, std::string& into, int64_t pos, size_t want) const {
    const size_t old = into.size();
    if (into.capacity() < old + want) into.reserve(std::max(old + want, 2 * into.capacity()));
    size_t got = 0;
    int e = 0;
    // The bytes are read straight into the buffer, never zero-filled first.
    into.resize_and_overwrite(old + want, [&](char* p, size_t) {
      while (got < want) {
        const ssize_t n = ::pread(files_[f].fd, p + old + got, want - got, pos + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      return old + got;
    });
    if (e != 0) return sys::ErrnoError(e, "read", files_[f].path);
    return got;
  }

  // The bytes a read of file `f` at `pos` may take: `want`, within the cap.
  size_t Room(size_t f, int64_t pos, size_t want) const {
    return static_cast<size_t>(std::clamp<int64_t>(plans_[f].cap - pos, 0, static_cast<int64_t>(want)));
  }

  static int64_t CountBreaks(std::string_view text) {
    int64_t n = 0;
    const char* const end = text.data() + text.size();
    for (const char* p = text.data(); p < end; ++p, ++n) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (p == nullptr) break;
    }
    return n;
  }

  // The bytes of a block: [first, second).
  std::pair<int64_t, int64_t> Range(uint32_t block) const {
    const FilePlan& p = plans_[file_of_[block]];
    const int64_t from = p.start + static_cast<int64_t>(block - p.first_block) * block_;
    return {from, std::min(from + block_, p.end)};
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // The line breaks of a block, counted by the thread that took it or, when
  // that takes long, by this one.
  int64_t Count(Worker& w, uint32_t block) {
    int64_t c = count_[block].load(std::memory_order_acquire);
    if (c >= 0) return c;
    const auto until = std::chrono::steady_clock::now() + kCountWait;
    for (int i = 1; (c = count_[block].load(std::memory_order_acquire)) < 0; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      Pause();
    }
    if (c >= 0) return c;
    const auto [from, to] = Range(block);
    w.scratch.clear();
    auto got = ReadAt(file_of_[block], w.scratch, from, static_cast<size_t>(to - from));
    // A block that cannot be read stops the run where it is merged, before
    // any line numbered after it is.
    c = got ? CountBreaks(w.scratch) : 0;
    int64_t unknown = -1;
    if (!count_[block].compare_exchange_strong(unknown, c, std::memory_order_acq_rel)) c = unknown;
    return c;
  }

  // The line breaks of a block's file before the block.
  int64_t BreaksBefore(Worker& w, uint32_t block) {
    uint32_t known = block;
    int64_t before = 0;
    // The first block of each file is known.
    while ((before = before_[known].load(std::memory_order_acquire)) < 0) --known;
    for (; known < block; ++known) {
      before += Count(w, known);
      before_[known + 1].store(before, std::memory_order_release);
    }
    return before;
  }

  // Reads a block, cuts its lines into chunks, works on them and hands the
  // chunks to the block's slot.
  void Process(Worker& w, int index, uint32_t block) {
    if (blockTaken != nullptr) blockTaken(block);
    auto* batch = new Batch;
    batch->worker = index;
    batch->file = file_of_[block];
    Cut(w, block, *batch);
    if (count_[block].load(std::memory_order_relaxed) < 0) {
      int64_t unknown = -1;
      count_[block].compare_exchange_strong(unknown, 0, std::memory_order_acq_rel);
    }
    if (!batch->error && !batch->chunks.empty()) {
      const int64_t first = BreaksBefore(w, block) + 1;
      for (std::unique_ptr<Chunk>& c : batch->chunks) {
        c->first_line += first;
        work_(*c);
        if (!options_.merge_reads_text && !c->unfinished) {
          Recycle(w, std::move(c->text));
          c->text = std::string();
        }
      }
    }
    Slot& slot = slots_[block % window_];
    slot.batch = batch;
    slot.done.store(block + 1);
    if (merger_wants_.load() == block + 1) slot.done.notify_one();
  }

  // Makes the chunks of the lines that start in a block, their lines
  // numbered from the block's start (0 when a line starts there), and
  // counts the block's line breaks.
  void Cut(Worker& w, uint32_t block, Batch& batch) {
    const size_t f = batch.file;
    const FilePlan& p = plans_[f];
    const auto [from, to] = Range(block);
    // The block's first line starts past the first line break from the
    // byte before the block on.
    int64_t first = from;
    if (from > p.start) {
      first = -1;
      int64_t pos = from - 1;
      for (size_t want = kFirstProbe; pos < to; want = kProbe) {
        w.scratch.clear();
        auto got = ReadAt(f, w.scratch, pos, std::min<size_t>(want, static_cast<size_t>(to - pos)));
        if (!got) {
          batch.error = got.error();
          return;
        }
        if (*got == 0) break;
        if (const void* nl = std::memchr(w.scratch.data(), '\n', *got)) {
          first = pos + (static_cast<const char*>(nl) - w.scratch.data()) + 1;
          break;
        }
        pos += static_cast<int64_t>(*got);
      }
      if (first < 0) {
        // The block lies within a line that starts before it.
        count_[block].store(0, std::memory_order_release);
        return;
      }
    }
    std::string text = std::move(w.spare);
    text.clear();
    text.reserve(static_cast<size_t>(block_) + kFirstProbe);
    auto got = ReadAt(f, text, first, static_cast<size_t>(to - first));
    if (!got) {
      batch.error = got.error();
      w.spare = std::move(text);
      return;
    }
    // The line breaks, the lines over the cap ([start, break) each) and
    // where the last line starts.
    const size_t max_line = options_.max_line;
    std::vector<std::pair<size_t, size_t>> too_long;
    int64_t breaks = 0;
    size_t line_start = 0;
    for (;;) {
      const void* nl = std::memchr(text.data() + line_start, '\n', text.size() - line_start);
      if (nl == nullptr) break;
      const size_t brk = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
      if (brk - line_start >= max_line) too_long.emplace_back(line_start, brk);
      ++breaks;
      line_start = brk + 1;
    }
    count_[block].store((first > from ? 1 : 0) + breaks, std::memory_order_release);
    // The last line, when it has no line break in the block, is finished
    // from the bytes after it, up to its break, the end of the file or the
    // cap; one over the cap is read on only to find its end.
    int64_t end = first + static_cast<int64_t>(text.size());
    bool without_break = false, over_cap = false;
    if (line_start < text.size()) {
      bool at_end = static_cast<int64_t>(*got) < to - first;
      // Most lines end within the first few kilobytes.
      for (size_t want = kFirstProbe;; want = std::min(2 * want, kProbe)) {
        if (text.size() - line_start >= max_line) {
          over_cap = true;
          break;
        }
        const size_t room = at_end ? 0 : Room(f, end, std::min(want, max_line - (text.size() - line_start)));
        if (room == 0) {
          without_break = true;
          break;
        }
        const size_t old = text.size();
        auto more = ReadAt(f, text, end, room);
        if (!more) {
          batch.error = more.error();
          w.spare = std::move(text);
          return;
        }
        end += static_cast<int64_t>(*more);
        at_end = *more < room;
        if (const void* nl = std::memchr(text.data() + old, '\n', *more)) {
          const size_t brk = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
          end -= static_cast<int64_t>(text.size() - brk - 1);
          text.resize(brk + 1);
          line_start = text.size();
          break;
        }
      }
    }
    bool over_cap_without_break = false;
    if (over_cap) {
      for (;;) {
        const size_t room = Room(f, end, kProbe);
        if (room == 0) {
          over_cap_without_break = true;
          break;
        }
        w.scratch.clear();
        auto more = ReadAt(f, w.scratch, end, room);
        if (!more) {
          batch.error = more.error();
          w.spare = std::move(text);
          return;
        }
        if (const void* nl = std::memchr(w.scratch.data(), '\n', *more)) {
          end += (static_cast<const char*>(nl) - w.scratch.data()) + 1;
          break;
        }
        end += static_cast<int64_t>(*more);
        if (*more < room) {
          over_cap_without_break = true;
          break;
        }
      }
    }
    batch.end = end;
    // The chunks: the whole lines between the lines over the cap, each of
    // these apart, and the last line when it is held apart.
    const size_t held_end = over_cap ? line_start : text.size();
    const size_t unfinished_at = without_break && options_.hold_unfinished ? line_start : held_end;
    // The number of the line at `at` past those before the block: the line
    // break before the first line is the block's when the block starts
    // within a line.
    int64_t line = first > from ? 1 : 0;
    size_t at = 0;
    auto add = [&](size_t start, bool too_long_line) {
      std::unique_ptr<Chunk> c = make_();
      c->file = f;
      c->offset = static_cast<uint64_t>(first + static_cast<int64_t>(start) - p.start);
      c->first_line = line;
      c->too_long = too_long_line;
      batch.chunks.push_back(std::move(c));
      return batch.chunks.back().get();
    };
    auto lines_to = [&](size_t stop) {
      if (stop <= at) return;
      Chunk* c = add(at, false);
      if (at == 0 && stop == text.size()) {
        c->text = std::move(text);
      } else {
        c->text.assign(text, at, stop - at);
        line += CountBreaks(c->text);
      }
      c->bytes = c->text.size();
      at = stop;
    };
    for (const auto& [start, brk] : too_long) {
      lines_to(start);
      add(start, true);
      ++line;
      at = brk + 1;
    }
    lines_to(unfinished_at);
    if (unfinished_at < held_end) {
      Chunk* c = add(unfinished_at, false);
      c->text.assign(text, unfinished_at, held_end - unfinished_at);
      c->bytes = c->text.size();
      c->unfinished = true;
    }
    if (over_cap) add(line_start, true)->no_break = over_cap_without_break;
    Recycle(w, std::move(text));
  }

  const std::vector<LineFile>& files_;
  const ChunkOptions& options_;
  const std::function<std::unique_ptr<Chunk>()>& make_;
  const std::function<void(Task&)>& work_;
  const std::function<Status(Task&)>& merge_;
  std::vector<FilePlan> plans_;
  std::vector<uint32_t> file_of_;                   // the file of each block
  std::unique_ptr<std::atomic<int64_t>[]> count_;   // each block's line breaks; -1: not counted yet
  std::unique_ptr<std::atomic<int64_t>[]> before_;  // its file's line breaks before it; -1: not known yet
  int64_t block_ = 1;
  uint32_t blocks_ = 0, window_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Worker[]> workers_;
  size_t workers_count_ = 0;
  std::vector<std::thread> threads_;
  uint32_t wake_every_ = 1, woken_at_ = 0;  // of the calling thread alone
  bool finished_ = false;
  alignas(64) std::atomic<uint32_t> next_{0};  // the next block to take
  alignas(64) std::atomic<uint32_t> merged_{0};   // the blocks merged
  std::atomic<int> waiting_{0};                   // threads waiting for room in the window
  alignas(64) std::atomic<uint32_t> merger_wants_{0};  // the block the calling thread waits for, plus 1
  std::atomic<bool> stop_{false};
};

}  // namespace

Status RunChunks(const std::vector<LineFile>& files, const ChunkOptions& options,
                 const std::function<std::unique_ptr<Chunk>()>& make, const std::function<void(Task&)>& work,
                 const std::function<Status(Task&)>& merge) {
  {
    BlockRun blocks(files, options, make, work, merge);
    if (blocks.Plan()) return blocks.Run();
  }
  // Streams are cut by one reader at a time.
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
