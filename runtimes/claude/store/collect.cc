#include "runtimes/claude/store/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/runtimelog/writer/writer.h"
#include "lib/linechunks/linechunks.h"

#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/pass.h"

namespace wispen::claudesession {
namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::files>("Claude");

Cursor& CursorFor(State& state, const std::string& path) {
  if (!state.files) state.files.emplace();
  return (*state.files)[path];
}

// After a refusal: moves the cursor to `safe` (the last line all of whose
// events were accepted), pulled back before `retry_from` (the earliest line a
// refused or later usage event must be read again from), never backwards.
void AdvancePartial(Cursor& cur, std::optional<int64_t> safe, int64_t retry_from) {
  if (!safe) return;
  if (retry_from > 0 && *safe >= retry_from) *safe = retry_from - 1;
  if (*safe >= cur.last_line) cur.last_line = *safe;
}

bool Changed(const State& state, const SessionRef& ref) {
  if (!state.files) return true;
  auto it = state.files->find(ref.Path);
  if (it == state.files->end()) return true;
  return it->second.size_bytes != ref.SizeBytes || it->second.mtime_unix_ms != ref.ModTimeUnixMS;
}

using Outcome = sessionsync::SourceOutcome;

// A transcript opened and planned for its second walk, or how its turn ends
// without one (`early`); `read` is the planning walk's result, counted in
// the summary when `read_counted`.
struct PlannedTranscript {
  std::optional<Outcome> early;
  std::optional<Transcript> transcript;
  std::unique_ptr<SessionMapper> mapper;
  WalkResult read;
  bool read_counted = false;
};

// The emission of one transcript's events in line order, and where its
// cursor moves. The sink holds appended events in batches: the cursor moves
// past a line only once its events are written.
class TranscriptEmission {
 public:
  TranscriptEmission(Cursor& cur, const sessionsync::Sink& sink, const SessionMapper& mapper,
                     Summary& sum)
      : cur_(cur), sink_(sink), mapper_(mapper), sum_(sum) {}

  // Emits one event of line `source_line` with `emit` (giving a Status);
  // `starts` tells it is the session's start. False once the transcript's
  // emission has stopped: nothing more is offered.
  template <class Emit>
  bool Offer(int64_t source_line, bool starts, const Emit& emit) {
    if (prev_line_ && source_line != *prev_line_) {
      safe_ = *prev_line_;
      if (sink_.BatchFull() && !Flush()) return false;
    }
    if (Status st = emit(); !st) {
      // What the batch holds was accepted: it is written first.
      if (!Flush()) return false;
      AdvancePartial(cur_, safe_, mapper_.RetryFromAtOrAfter(source_line));
      refused_ = st.error();
      return false;
    }
    if (!first_held_) first_held_ = source_line;
    ++sum_.events_emitted;
    ++emitted_;
    prev_line_ = source_line;
    if (starts) started_held_ = true;
    return true;
  }

  // The transcript's outcome once its events are offered: `read` is the
  // planning walk's result, `again` the mapping walk's.
  Outcome End(const WalkResult& read, const WalkResult& again, const SessionRef& ref) {
    if (refused_) return {true, refused_};
    if (again.error) {
      if (auto st = sink_.Flush(); !st) return {emitted_ > 0, st.error()};
      if (started_held_) cur_.started = true;
      return {emitted_ > 0, again.error};
    }
    if (!Flush()) return {true, refused_};
    cur_.last_line = read.last_line;
    cur_.size_bytes = ref.SizeBytes;
    cur_.mtime_unix_ms = ref.ModTimeUnixMS;
    return {emitted_ > 0, std::nullopt};
  }

 private:
  bool Flush() {
    if (auto st = sink_.Flush(); !st) {
      AdvancePartial(cur_, written_safe_,
                     first_held_ ? mapper_.RetryFromAtOrAfter(*first_held_) : int64_t{0});
      refused_ = st.error();
      return false;
    }
    written_safe_ = safe_;
    first_held_.reset();
    if (started_held_) cur_.started = true;
    started_held_ = false;
    return true;
  }

  Cursor& cur_;
  const sessionsync::Sink& sink_;
  const SessionMapper& mapper_;
  Summary& sum_;
  int64_t emitted_ = 0;
  // The last line whose events were all offered, and the line of the
  // latest event offered.
  std::optional<int64_t> safe_;
  std::optional<int64_t> prev_line_;
  std::optional<Error> refused_;
  // The last line all of whose events are written, and the source line of
  // the first event the batch holds.
  std::optional<int64_t> written_safe_;
  std::optional<int64_t> first_held_;
  bool started_held_ = false;
};

// One mapped event with its line made for the batch, held small: a
// transcript's events wait here until their turn, so no event (nor the room
// a kept one would take) is held beside its line.
struct PreparedEvent {
  int64_t source_line = 0;
  bool starts = false;  // the session's start
  bool plain = false;   // the line's PreparedLine::plain
  std::string id;       // the event's id as mapped
  std::string line;     // the line's PreparedLine::line
  std::string action;   // the line's PreparedLine::action
  std::optional<Error> error;  // why the line could not be made

  void Hold(Result<runtimelog::writer::PreparedLine>&& prepared) {
    if (!prepared) {
      error = prepared.error();
      return;
    }
    plain = prepared->plain;
    line = std::move(prepared->line);
    action = std::move(prepared->action);
  }
  Result<runtimelog::writer::PreparedLine> Take() {
    if (error) return *error;
    runtimelog::writer::PreparedLine out;
    out.line = std::move(line);
    out.plain = plain;
    out.action = std::move(action);
    return out;
  }
};

// A transcript planned ahead of its turn, mapped with its lines prepared on
// one of the pool's threads.
struct AheadTranscript {
  size_t index = 0;  // in the pass's list
  int64_t bytes = 0;
  // The cursor its turn will find.
  int64_t last_line = 0;
  bool started = false;
  // The first walk, on a pool thread: the file opened and each line's
  // planning facts decoded, in line order.
  std::optional<Error> open_error;
  std::optional<Transcript> transcript;
  std::vector<std::pair<int64_t, PlanFacts>> facts;
  WalkResult read;
  // Planned on the pass's thread, in the pass's order, from the facts.
  bool settled = false;
  PlannedTranscript planned;
  // The second walk, on a pool thread.
  std::vector<PreparedEvent> events;
  WalkResult again;
  // Set by the pool: the pieces of work handed to its threads and done.
  int submitted = 0;
  int done = 0;
  std::function<void()> work;
};

// The transcripts planned ahead hold all their mapped lines, about six
// times their bytes: at most this many bytes of transcripts at a time (one
// that does not fit beside the others waits until it is the only one
// ahead), and none larger than the file cap (those are taken serially,
// streamed). Past a few megabytes ahead the one emitting thread is the
// pace, and more held buys no speed.
constexpr int64_t kAheadBytes = int64_t{14} << 20;
constexpr int64_t kAheadFileBytes = int64_t{32} << 20;
// The threads that map ahead: the one thread emitting in order takes the
// lines of about this many, and each further thread only adds its own
// allocator arena to the memory held.
constexpr int kMapThreads = 6;
std::atomic<int64_t> ahead_total_bytes{kAheadBytes};
std::atomic<int64_t> ahead_file_bytes{kAheadFileBytes};

// The mapping walk of a planned transcript on a pool thread: its records
// mapped, each event's line prepared by `batch`, its lines decoded on this
// thread alone (the pool's threads are the parallelism).
void MapTranscriptAhead(AheadTranscript& job, const runtimelog::writer::Batch& batch) {
  PlannedTranscript& p = job.planned;
  job.again = p.transcript->Walk(
      [&](Record& r) {
        for (MappedEvent& e : p.mapper->Map(r)) {
          PreparedEvent& out = job.events.emplace_back();
          out.source_line = e.SourceLine;
          out.starts = e.Event.event.action == "session.started";
          out.id = e.Event.event.id;
          // The line alone is held until its turn: the event would hold
          // several times its bytes.
          out.Hold(batch.Prepare(std::move(e.Event), false));
        }
        return true;
      },
      1);
  // The lines are made: the file's bytes are not read again.
  p.transcript.reset();
}

// Whether every transcript of the list has a path of its own, so that the
// cursor of one ahead of its turn is the one its turn finds.
bool DistinctPaths(const std::vector<SessionRef>& refs) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(refs.size());
  for (const SessionRef& r : refs) {
    if (!seen.insert(r.Path).second) return false;
  }
  return true;
}

// The threads that map transcripts ahead of their turn, oldest submitted
// first. A thread waiting for one works on those not started yet.
class ClaudeMapPool {
 public:
  explicit ClaudeMapPool(int threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Serve(); });
  }
  // Finishes the work submitted, then stops the threads.
  ~ClaudeMapPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ClaudeMapPool(const ClaudeMapPool&) = delete;
  ClaudeMapPool& operator=(const ClaudeMapPool&) = delete;

  void Submit(AheadTranscript* job, std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      job->work = std::move(work);
      ++job->submitted;
      queue_.push_back(job);
    }
    wake_.notify_one();
  }
  // Whether the work submitted for `job` is done.
  bool Done(AheadTranscript* job) {
    std::lock_guard lock(mu_);
    return job->done == job->submitted;
  }
  // Returns once the work submitted for `job` is done (at once for none).
  // `progress`, when given, is called (without the pool's lock) each time
  // some other work is done meanwhile, and may submit more.
  void Wait(AheadTranscript* job, const std::function<void()>& progress = {}) {
    std::unique_lock lock(mu_);
    while (job->done != job->submitted) {
      if (!queue_.empty()) {
        RunOne(lock);
      } else {
        done_.wait(lock);
      }
      if (progress && job->done != job->submitted) {
        lock.unlock();
        progress();
        lock.lock();
      }
    }
  }
  // Frees a job's mapped lines on a pool thread, off the emitting one.
  void Release(std::unique_ptr<AheadTranscript> job) {
    {
      std::lock_guard lock(mu_);
      freeing_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      // What was emitted is freed before more is mapped: jobs left to free
      // behind a busy queue would pile up with the history's size.
      if (!freeing_.empty()) {
        std::unique_ptr<AheadTranscript> job = std::move(freeing_.front());
        freeing_.pop_front();
        lock.unlock();
        job.reset();
        lock.lock();
        continue;
      }
      if (!queue_.empty()) {
        RunOne(lock);
        continue;
      }
      if (stopping_) return;
      wake_.wait(lock);
    }
  }
  // Works on the oldest job waiting; called and returns with `lock` held.
  void RunOne(std::unique_lock<std::mutex>& lock) {
    AheadTranscript* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    job->work();
    lock.lock();
    ++job->done;
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<AheadTranscript*> queue_;
  std::deque<std::unique_ptr<AheadTranscript>> freeing_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void detail::SetAheadLimits(int64_t file_bytes, int64_t total_bytes) {
  ahead_file_bytes.store(file_bytes > 0 ? file_bytes : kAheadFileBytes, std::memory_order_relaxed);
  ahead_total_bytes.store(total_bytes > 0 ? total_bytes : kAheadBytes, std::memory_order_relaxed);
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("claude.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("claude.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }
Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& opts) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  auto store = NewStore(opts.ProjectsDir);
  auto recent = sessionsync::RecentSources(out, store, opts.Since,
                                           [](const SessionRef& r) { return r.ModTimeUnixMS; });
  if (!recent) return out;
  const std::vector<SessionRef>& refs = *recent;
  sum.sessions = static_cast<int64_t>(refs.size());
  if (refs.empty()) return out;
  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  CollectOptions run = opts;
  run.written = journal->written();

  sessionsync::Sink sink = sessionsync::PassSink(run);
  sink.BeginBatch();

  ResponseLedger ledger;
  // Opens and plans one transcript read from `last_line` on (the first
  // walk: usage, fallback time, which memories later lines need). The
  // first walk decodes only what planning reads of each line.
  // `decode_jobs`: the threads that decode its lines (0: the pass's).
  auto plan = [&](const SessionRef& ref, int64_t last_line, bool started, int decode_jobs) {
    PlannedTranscript p;
    // Once the ledger cannot read back what it holds, a transcript mapped
    // with it could count a response again: this and every later transcript
    // of the pass fail, and the next pass reads them.
    if (const auto& lost = ledger.Failure()) {
      p.early = Outcome{false, *lost};
      return p;
    }
    auto transcript = store->Open(ref);
    if (!transcript) {
      p.early = Outcome{false, transcript.error()};
      return p;
    }
    p.transcript.emplace(std::move(*transcript));
    p.mapper = std::make_unique<SessionMapper>(ref, last_line, started, &ledger);
    auto each = [&](int64_t line, const PlanFacts& facts) { p.mapper->Plan(line, facts); };
    p.read = decode_jobs > 0 ? p.transcript->WalkPlan(each, decode_jobs)
                             : p.transcript->WalkPlan(each);
    p.read_counted = true;
    if (p.read.error) {
      p.early = Outcome{false, p.read.error};
      return p;
    }
    p.mapper->EndPlan();
    if (const auto& lost = ledger.Failure()) p.early = Outcome{false, *lost};
    return p;
  };
  // The start of a transcript's turn, on the pass's cursor: a file that
  // shrank is read again from its first line; an unchanged one is passed
  // over (false).
  auto begin_turn = [](Cursor& cur, const SessionRef& ref) {
    if (ref.SizeBytes < cur.size_bytes) {
      cur.last_line = 0;
      cur.started = false;
    }
    return !(ref.SizeBytes == cur.size_bytes && ref.ModTimeUnixMS == cur.mtime_unix_ms);
  };
  // The counts of the planning walk, then its failure if it had one.
  auto counted = [&](const PlannedTranscript& p) -> std::optional<Outcome> {
    if (p.read_counted) {
      sum.malformed_lines += p.read.malformed;
      if (p.read.partial) ++sum.partial_sessions;
    }
    return p.early;
  };
  // One transcript on this thread: planned, then mapped and emitted record
  // by record in a second walk over the same bytes, so no transcript is
  // ever held whole.
  auto collect_serially = [&](const SessionRef& ref) -> Outcome {
    Cursor& cur = CursorFor(*state, ref.Path);
    if (!begin_turn(cur, ref)) return {};
    PlannedTranscript p = plan(ref, cur.last_line, cur.started, 0);
    if (auto early = counted(p)) return *early;
    TranscriptEmission emission(cur, sink, *p.mapper, sum);
    WalkResult again = p.transcript->Walk([&](Record& r) {
      for (MappedEvent& e : p.mapper->Map(r)) {
        const bool starts = e.Event.event.action == "session.started";
        if (!emission.Offer(e.SourceLine, starts,
                            [&] { return sink.Emit(std::move(e.Event)); })) {
          return false;
        }
      }
      return true;
    });
    return emission.End(p.read, again, ref);
  };

  // With several threads and batched appends, the transcripts ahead of the
  // one being emitted are planned on this thread in the pass's order (the
  // ledger sees them as one thread would), then mapped and their lines
  // prepared on the others; this thread emits each in turn, exactly as the
  // serial walk does. A transcript too large to hold mapped is taken
  // serially at its turn, with nothing planned past it.
  const int jobs = linechunks::ResolveJobs(sessionsync::ReadJobs());
  const runtimelog::writer::Batch* preparing = jobs > 1 ? sink.PreparingBatch() : nullptr;
  // Declared before the pool, whose end waits for the work in flight: a
  // pass that stops early leaves transcripts ahead that are being mapped.
  std::deque<std::unique_ptr<AheadTranscript>> ahead;
  std::optional<ClaudeMapPool> pool;
  const int map_threads = std::min(jobs, kMapThreads);
  if (preparing != nullptr && DistinctPaths(refs)) pool.emplace(map_threads);
  size_t next_plan = 0;
  int64_t ahead_bytes = 0;
  const size_t max_ahead = static_cast<size_t>(map_threads) * 2;
  const int64_t max_ahead_bytes = ahead_total_bytes.load(std::memory_order_relaxed);
  const int64_t max_file_bytes = ahead_file_bytes.load(std::memory_order_relaxed);
  auto top_up = [&] {
    while (next_plan < refs.size() && ahead.size() < max_ahead) {
      const SessionRef& ref = refs[next_plan];
      if (ref.SizeBytes > max_file_bytes) break;
      if (!ahead.empty() && ahead_bytes + ref.SizeBytes > max_ahead_bytes) break;
      auto job = std::make_unique<AheadTranscript>();
      job->index = next_plan++;
      // The cursor as this transcript's turn will find it: the transcripts
      // before it have cursors of their own.
      Cursor cur;
      if (state->files) {
        if (auto it = state->files->find(ref.Path); it != state->files->end()) cur = it->second;
      }
      if (begin_turn(cur, ref)) {
        job->last_line = cur.last_line;
        job->started = cur.started;
        job->bytes = ref.SizeBytes;
        ahead_bytes += job->bytes;
        AheadTranscript* j = job.get();
        pool->Submit(j, [j, &ref, &store] {
          auto opened = store->Open(ref);
          if (!opened) {
            j->open_error = opened.error();
            return;
          }
          j->transcript.emplace(std::move(*opened));
          j->read = j->transcript->WalkPlan(
              [j](int64_t line, const PlanFacts& facts) { j->facts.emplace_back(line, facts); },
              1);
        });
      } else {
        job->settled = true;
      }
      ahead.push_back(std::move(job));
    }
  };
  // Plans a transcript whose first walk is done, as `plan` does, then hands
  // its second walk to the pool.
  auto settle = [&](AheadTranscript& j) {
    j.settled = true;
    PlannedTranscript& p = j.planned;
    if (const auto& lost = ledger.Failure()) {
      p.early = Outcome{false, *lost};
      return;
    }
    if (j.open_error) {
      p.early = Outcome{false, *j.open_error};
      return;
    }
    p.transcript = std::move(j.transcript);
    p.mapper = std::make_unique<SessionMapper>(refs[j.index], j.last_line, j.started, &ledger);
    for (const auto& [line, facts] : j.facts) p.mapper->Plan(line, facts);
    j.facts = {};
    p.read = j.read;
    p.read_counted = true;
    if (p.read.error) {
      p.early = Outcome{false, p.read.error};
      return;
    }
    p.mapper->EndPlan();
    if (const auto& lost = ledger.Failure()) {
      p.early = Outcome{false, *lost};
      return;
    }
    AheadTranscript* planned = &j;
    pool->Submit(planned, [planned, preparing] { MapTranscriptAhead(*planned, *preparing); });
  };
  // Settles the transcripts ahead in order while their first walks are
  // done; with `wait`, waiting for the first one's (the one whose turn it is).
  auto settle_ready = [&](bool wait) {
    bool first = wait;
    for (auto& j : ahead) {
      if (j->settled) {
        first = false;
        continue;
      }
      if (first) {
        pool->Wait(j.get());
      } else if (!pool->Done(j.get())) {
        return;
      }
      settle(*j);
      first = false;
    }
  };
  auto collect_one = [&](const SessionRef& ref) -> Outcome {
    if (!pool) return collect_serially(ref);
    const size_t i = static_cast<size_t>(&ref - refs.data());
    if (ahead.empty() && next_plan == i && ref.SizeBytes > max_file_bytes) {
      ++next_plan;
      return collect_serially(ref);
    }
    top_up();
    if (ahead.empty() || ahead.front()->index != i) return collect_serially(ref);
    settle_ready(true);
    std::unique_ptr<AheadTranscript> job = std::move(ahead.front());
    ahead.pop_front();
    ahead_bytes -= job->bytes;
    top_up();
    settle_ready(false);
    // Transcripts whose first walk ends meanwhile are planned and handed on.
    pool->Wait(job.get(), [&] { settle_ready(false); });
    Cursor& cur = CursorFor(*state, ref.Path);
    if (!begin_turn(cur, ref)) return {};
    PlannedTranscript& p = job->planned;
    if (auto early = counted(p)) return *early;
    TranscriptEmission emission(cur, sink, *p.mapper, sum);
    for (PreparedEvent& e : job->events) {
      if (!emission.Offer(e.source_line, e.starts,
                          [&] { return sink.EmitPrepared(e.id, e.Take()); })) {
        break;
      }
    }
    Outcome o = emission.End(p.read, job->again, ref);
    pool->Release(std::move(job));
    return o;
  };

  // A full local view ends the pass with the sessions still pending counted
  // and named in the error.
  auto stop_error = [&](const Error& err, size_t i) -> Error {
    if (!runtimelog::writer::IsRetentionStop(err)) return err;
    int64_t pending = 1;
    for (size_t k = i + 1; k < refs.size(); ++k) pending += Changed(*state, refs[k]) ? 1 : 0;
    sum.sessions_pending = pending;
    int64_t pending_bytes = refs[i].SizeBytes;
    for (size_t k = i + 1; k < refs.size(); ++k) {
      if (Changed(*state, refs[k])) pending_bytes += refs[k].SizeBytes;
    }
    return sessionsync::RetentionStopError(
        err, sink, sum.events_emitted, fmt::format("{} Claude session(s) pending", pending),
        pending_bytes);
  };
  auto save = [&] { return SaveState(opts.StatePath, *state); };
  // Each save writes every cursor and flushes the file and its folder to
  // disk: after every transcript that is one flush per transcript over a
  // cursor file that grows with the history. The cursors are saved at a
  // pace instead (the journal covers a kill between two saves).
  auto collect = sessionsync::SavingPaced<SessionRef>(
      collect_one,
      [&](const SessionRef& ref) { return json::Marshal(CursorFor(*state, ref.Path)); }, save);
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<SessionRef>(refs, "Claude session", sum.sessions_changed, sum.errors,
                                       pass, collect, stop_error);
  // What a stop left ahead is finished and dropped before the pass ends.
  pool.reset();
  ahead.clear();
  sessionsync::FinishPass(out, pass, sink, "Claude", save, &*journal);
  return out;
}

}  // namespace wispen::claudesession
