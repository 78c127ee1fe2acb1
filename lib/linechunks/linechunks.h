// Reading line files on all cores: the files are cut into line-aligned
// chunks, each read by the one of a few threads that then works on it (a
// regular file by positional reads at the chunk's own offset, so that the
// threads read side by side; a stream by one thread at a time), and the
// results are handed back on the calling thread in the order of the chunks,
// so that whatever folds them sees the lines in the order a single-threaded
// read would. Knows nothing of what the lines hold; depends only on
// lib/errors and lib/sys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::linechunks {

// The cores this process may run on (sched_getaffinity), at least 1.
int AvailableCores();

// The number of threads a `jobs` setting asks for: `jobs` when above 0,
// otherwise AvailableCores().
int ResolveJobs(int jobs);

// One piece of work of an ordered run. A run's tasks derive from it and
// carry their input and, once worked on, their result.
struct Task {
  virtual ~Task() = default;
  // The bytes the task holds while it waits or is worked on, counted
  // against the run's memory bound.
  size_t bytes = 0;
};

// How a run shares the work.
struct RunOptions {
  // Threads that work on tasks; 1 works on each task on the calling thread
  // as it is made (no thread is started). 0 or below: AvailableCores().
  int jobs = 0;
  // The bytes of the tasks made and not merged yet (Task::bytes) at which
  // no further task is made until the oldest is merged; at least one task
  // is always in flight.
  size_t memory_bytes = size_t{96} << 20;
};

// Runs tasks in order: `next` makes the next task on the calling thread
// (nullptr when there are no more; an error stops the run), `work` runs on
// any of the threads and must touch only its task and what is safe to share,
// and `merge` is called on the calling thread for each task in the order the
// tasks were made. The first error of `next` or `merge` stops the run (the
// tasks in flight are finished and dropped) and is returned.
Status RunOrdered(const RunOptions& options, const std::function<Result<std::unique_ptr<Task>>()>& next,
                  const std::function<void(Task&)>& work, const std::function<Status(Task&)>& merge);

// RunOrdered for a caller that is handed its input piece by piece (a
// reader's callback) rather than pulling it: each task pushed is worked on
// by one of the threads and merged on the pushing thread in the order
// pushed, during a later Push (once the bounds are reached) or Drain. The
// threads are started at the second task, so a run of one task starts
// none; with jobs 1 each task is worked on and merged as it is pushed.
class OrderedPipe {
 public:
  OrderedPipe(const RunOptions& options, std::function<void(Task&)> work, std::function<void(Task&)> merge);
  // Stops the threads; tasks not merged yet are dropped unmerged.
  ~OrderedPipe();
  OrderedPipe(const OrderedPipe&) = delete;
  OrderedPipe& operator=(const OrderedPipe&) = delete;
  // Adds a task; while the tasks in flight are over the bounds, the oldest
  // are merged (the calling thread works on waiting tasks meanwhile).
  void Push(std::unique_ptr<Task> task);
  // Works on and merges every task pushed.
  void Drain();
  // Tasks pushed and not merged yet.
  size_t InFlight() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The lines of files, cut into chunks: the bytes of whole lines (the last
// line of a file may lack its line break), or one line too long to hold.
struct Chunk : Task {
  size_t file = 0;          // index of the file in the list read
  uint64_t offset = 0;      // the file offset of text's first byte
  int64_t first_line = 0;   // the number (from 1) of the chunk's first line
  std::string text;         // whole lines; empty for a too-long line
  bool too_long = false;    // line first_line is longer than the cap and is not held
  // With ChunkOptions::hold_unfinished: the text is the file's last line,
  // which has no line break yet (not split into lines by ForEachLine).
  bool unfinished = false;
  // With too_long: the line is the file's last and has no line break.
  bool no_break = false;
};

// One line of a chunk: its text without the line break and without a
// carriage return before it, its number and the file offset where it starts.
struct ChunkLine {
  std::string_view text;
  int64_t number = 0;
  uint64_t offset = 0;
};

// Calls `each` for every line of a chunk that is not too long, in order.
template <class F>
void ForEachLine(const Chunk& chunk, F&& each) {
  if (chunk.unfinished) return;
  std::string_view rest(chunk.text);
  int64_t number = chunk.first_line;
  uint64_t offset = chunk.offset;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    const size_t taken = nl == std::string_view::npos ? rest.size() : nl + 1;
    const uint64_t at = offset;
    offset += taken;
    rest.remove_prefix(taken);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(ChunkLine{line, number++, at});
  }
}

// A file to read: an open descriptor, read from its current position to its
// end, and the path its errors name. A regular file is read to the end it
// has when the read starts (a line that goes on past it is read to its line
// break); the descriptor is then left after the bytes handed over.
struct LineFile {
  int fd = -1;
  std::string path;
  // Reads at most this many bytes; below 0, to the end.
  int64_t limit = -1;
  // When set, receives the bytes read of the file.
  int64_t* consumed = nullptr;
};

struct ChunkOptions {
  RunOptions run;
  // The bytes a chunk holds, rounded out to the end of its last line.
  size_t chunk_bytes = size_t{1} << 20;
  // A line of this many bytes or more before its line break is too long: it
  // is not held, and its chunk says so.
  size_t max_line = size_t{4} << 20;
  // A last line without a line break (and within the cap) is handed over
  // apart, in a chunk of its own marked unfinished, rather than as a line:
  // for readers that leave a line being written for their next pass.
  bool hold_unfinished = false;
  // When false, `merge` reads only the result, never the chunk's text: the
  // text's buffer is taken back as soon as the chunk is worked on, by the
  // thread that worked on it, and the chunk reaches `merge` without its
  // text. The buffers read into are then about one per thread and stay in
  // memory, where chunks waiting to be merged would each hold one.
  bool merge_reads_text = true;
};

// What a chunk's work made, beside the chunk.
template <class R>
struct Worked : Chunk {
  R result{};
};

// Reads `files` in their order, each from its current position to its end,
// in chunks of whole lines, each read by the thread that works on it;
// `work` makes each chunk's result on that thread and `merge` takes the
// chunks with their results on the calling thread, in file and line order.
// A read error is returned as "read PATH: ..."; an error of `merge` stops
// the read and is returned.
template <class R>
Status ForEachChunk(const std::vector<LineFile>& files, const ChunkOptions& options,
                    const std::function<void(const Chunk& chunk, R& result)>& work,
                    const std::function<Status(Chunk& chunk, R& result)>& merge);

namespace detail {

// Called, when set, with the index of each block of regular files as a
// thread takes it, before the thread reads it: a test stalls threads there.
inline void (*blockTaken)(size_t block) = nullptr;

// Cuts the files into chunks made by `make` (which gives the task the chunk
// lives in) and runs them as RunOrdered does.
Status RunChunks(const std::vector<LineFile>& files, const ChunkOptions& options,
                 const std::function<std::unique_ptr<Chunk>()>& make, const std::function<void(Task&)>& work,
                 const std::function<Status(Task&)>& merge);

}  // namespace detail

template <class R>
Status ForEachChunk(const std::vector<LineFile>& files, const ChunkOptions& options,
                    const std::function<void(const Chunk& chunk, R& result)>& work,
                    const std::function<Status(Chunk& chunk, R& result)>& merge) {
  return detail::RunChunks(
      files, options, [] { return std::unique_ptr<Chunk>(new Worked<R>()); },
      [&](Task& t) {
        auto& w = static_cast<Worked<R>&>(t);
        work(w, w.result);
      },
      [&](Task& t) {
        auto& w = static_cast<Worked<R>&>(t);
        return merge(w, w.result);
      });
}

}  // namespace wispen::linechunks
