#include "runtimes/codex/store/collect.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/pass.h"
#include "lib/linechunks/linechunks.h"

namespace wispen::codexsession {
namespace {

namespace mo = morvellanobserve;

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::files>("Codex");

Cursor& CursorFor(State& state, const std::string& path) {
  if (!state.files) state.files.emplace();
  return (*state.files)[path];
}

void RememberCountedTurn(Cursor& cur, const std::string& turn) {
  if (turn.empty()) return;
  if (std::find(cur.token_count_turns.begin(), cur.token_count_turns.end(), turn) !=
      cur.token_count_turns.end()) {
    return;
  }
  cur.token_count_turns.push_back(turn);
  if (cur.token_count_turns.size() > kMaxCountedTurns) {
    cur.token_count_turns.erase(cur.token_count_turns.begin());
  }
}

using Outcome = sessionsync::SourceOutcome;

// The cursor a rollout is read with, as the pass changes it before reading:
// a rollout that shrank was rewritten and is read again from its start.
// False when the rollout is unchanged since its cursor caught up: nothing is
// read.
bool PrepareCursor(const SessionRef& ref, Cursor& cur) {
  if (ref.SizeBytes < cur.size_bytes) {
    cur.last_line = 0;
    cur.started = false;
    cur.token_count_turns.clear();
  }
  return !(ref.SizeBytes == cur.size_bytes && ref.ModTimeUnixMS == cur.mtime_unix_ms);
}

// Opens a rollout and makes its mapper, which depends only on the rollout
// and the cursor it is read with.
struct OpenedRollout {
  Rollout rollout;
  Mapper mapper;
};
Result<OpenedRollout> OpenForMapping(const SessionRef& ref, const Cursor& cur) {
  auto rollout = Rollout::Open(ref.Path);
  if (!rollout) return rollout.error();
  auto turns = rollout->UsageRecordTurns();
  if (!turns) return turns.error();
  Mapper mapper(ref, cur.last_line, cur.started,
                std::set<std::string>(turns->begin(), turns->end()), cur.token_count_turns);
  return OpenedRollout{std::move(*rollout), std::move(mapper)};
}

// A rollout read and mapped ahead of its emission: the events of each of
// its records in line order (none for many), the read's counts and its
// failure. Mapping does not depend on what emission does, so the events are
// those the streamed read would map.
struct MappedRollout {
  std::optional<Error> open_error;  // the rollout could not be opened or pre-read
  std::vector<std::vector<MappedEvent>> records;
  ReadStats stats;
  Status read;
};

MappedRollout MapRollout(const SessionRef& ref, const Cursor& cur) {
  MappedRollout out;
  auto opened = OpenForMapping(ref, cur);
  if (!opened) {
    out.open_error = opened.error();
    return out;
  }
  out.read = opened->rollout.ScanRecords(
      [&](Record&& rec) {
        opened->mapper.Consume(rec, &out.records.emplace_back());
        return true;
      },
      &out.stats);
  return out;
}

// Reads one rollout past its cursor, emitting each record's events as soon
// as it is mapped (or, with `ahead`, the events mapped ahead of time), and
// moves the cursor.
Outcome CollectRollout(const SessionRef& ref, Cursor& cur, Summary& sum, const CollectOptions& opts,
                       MappedRollout* ahead = nullptr) {
  if (!PrepareCursor(ref, cur)) return {};
  std::optional<OpenedRollout> opened;
  if (ahead == nullptr) {
    auto o = OpenForMapping(ref, cur);
    if (!o) return {false, o.error()};
    opened.emplace(std::move(*o));
  } else if (ahead->open_error) {
    return {false, *ahead->open_error};
  }

  ReadStats stats;
  std::vector<MappedEvent> batch;
  sessionsync::LineEmitter emitted;
  const auto emit = [&](const mo::Event& event) { return EmitEvent(event, opts); };
  // With a batch, an emission is held and written at the next flush, which
  // writes every event held or none: what was written up to the last
  // flush that succeeded is kept here, and taken back when a flush fails.
  struct Written {
    Cursor cur;
    int64_t events_emitted = 0;
    sessionsync::LineEmitter emitted;
  } flushed{cur, sum.events_emitted, emitted};
  std::optional<Error> flush_failed;
  const auto flush = [&] {
    if (!opts.batch || flush_failed) return;
    if (auto st = opts.batch->Flush(); !st) {
      flush_failed = st.error();
      cur = flushed.cur;
      sum.events_emitted = flushed.events_emitted;
      emitted = flushed.emitted;
      return;
    }
    flushed = Written{cur, sum.events_emitted, emitted};
  };
  // The events of one record, in line order.
  const auto record = [&](std::vector<MappedEvent>& events) {
    // Between two lines: a full batch is written before more is held.
    if (opts.batch && opts.batch->held_bytes() >= sessionsync::kBatchBytes) flush();
    // After a failed emission the rest is still read, so the counts of
    // malformed and partial lines cover the whole file.
    if (emitted.failed() || flush_failed) return;
    emitted.EmitAll(events, emit, [&](const MappedEvent& ev) {
      ++sum.events_emitted;
      if (ev.Event.event.action == "session.started") cur.started = true;
      RememberCountedTurn(cur, ev.CountedTurn);
    });
  };
  Status read;
  if (ahead == nullptr) {
    read = opened->rollout.ScanRecords(
        [&](Record&& rec) {
          batch.clear();
          if (!emitted.failed() && !flush_failed) opened->mapper.Consume(rec, &batch);
          record(batch);
          return true;
        },
        &stats);
  } else {
    for (std::vector<MappedEvent>& events : ahead->records) record(events);
    stats = ahead->stats;
    read = ahead->read;
  }
  flush();
  sum.malformed_lines += stats.Malformed;
  if (stats.Partial) ++sum.partial_sessions;
  if (flush_failed) {
    // None of the events held since the last write is in the log: the
    // cursor stays after the lines written before them.
    emitted.Advance(cur.last_line);
    return {true, *flush_failed};
  }
  // Every event of the lines before the failing one has been emitted.
  if (auto failed = sessionsync::FailedLines(emitted, read, cur.last_line)) return *failed;
  cur.last_line = stats.Lines;
  cur.size_bytes = ref.SizeBytes;
  cur.mtime_unix_ms = ref.ModTimeUnixMS;
  return {emitted.produced(), std::nullopt};
}

// Reads and maps the small rollouts of a pass on several threads ahead of
// the pass, which emits them in order (Take). A rollout of more than two
// read chunks is left to the pass, whose read decodes it on several threads
// itself. At most a window of rollouts past the one the pass is at is held,
// so memory stays bounded by a few small files' events.
class MapAhead {
 public:
  MapAhead(const std::vector<SessionRef>& refs, const State& state, int jobs)
      : refs_(refs), slots_(refs.size()) {
    const int64_t small = 2 * static_cast<int64_t>(sessionsync::ReadChunkBytes());
    for (size_t i = 0; i < refs.size(); ++i) {
      Cursor cur;
      if (state.files) {
        if (auto it = state.files->find(refs[i].Path); it != state.files->end()) cur = it->second;
      }
      if (refs[i].SizeBytes > small || !PrepareCursor(refs[i], cur)) continue;
      slots_[i].wanted = true;
      slots_[i].cursor = std::move(cur);
      order_.push_back(i);
    }
    if (order_.size() < 2) return;
    window_ = static_cast<size_t>(jobs) * 2;
    const int threads = std::min<int>(jobs, static_cast<int>(order_.size()));
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~MapAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  MapAhead(const MapAhead&) = delete;
  MapAhead& operator=(const MapAhead&) = delete;

  // The rollout `ref` (one of the pass's, by position) mapped ahead, waiting
  // for it; null when it is the pass's to read.
  std::unique_ptr<MappedRollout> Take(const SessionRef& ref) {
    const size_t i = static_cast<size_t>(&ref - refs_.data());
    if (threads_.empty() || i >= slots_.size()) return nullptr;
    std::unique_lock lock(mu_);
    at_ = std::max(at_, i);
    cv_.notify_all();
    if (!slots_[i].wanted) return nullptr;
    cv_.wait(lock, [&] { return slots_[i].done != nullptr; });
    return std::move(slots_[i].done);
  }

 private:
  struct Slot {
    bool wanted = false;
    Cursor cursor;
    std::unique_ptr<MappedRollout> done;
  };

  void Work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        // The next rollout, once it is within the window past the pass.
        cv_.wait(lock, [&] {
          return stop_ || (next_ < order_.size() && order_[next_] < at_ + 1 + window_);
        });
        if (stop_) return;
        i = order_[next_++];
      }
      auto mapped = std::make_unique<MappedRollout>(MapRollout(refs_[i], slots_[i].cursor));
      {
        std::lock_guard lock(mu_);
        slots_[i].done = std::move(mapped);
      }
      cv_.notify_all();
    }
  }

  const std::vector<SessionRef>& refs_;
  std::vector<Slot> slots_;
  std::vector<size_t> order_;  // the positions of the rollouts mapped ahead
  size_t window_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;  // the next of order_ to map
  size_t at_ = 0;    // the position the pass is at
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("codex.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("codex.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }
Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  sessionsync::Sink sink = sessionsync::SinkFor(opts, opts.guard);
  sink.batch = opts.batch;
  return sink.Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  auto recent = sessionsync::RecentSources(out, NewStore(options.CodexDir), options.Since,
                                           [](const SessionRef& r) { return r.ModTimeUnixMS; });
  if (!recent) return out;
  const std::vector<SessionRef>& refs = *recent;
  sum.sessions = static_cast<int64_t>(refs.size());
  if (refs.empty()) return out;
  auto state = sessionsync::LoadCursors(out, LoadState(options.StatePath));
  if (!state) return out;
  auto journal = sessionsync::BeginJournal(options);
  if (!journal) {
    out.error = journal.error();
    return out;
  }

  // The sink of this pass: its guard and the ids to pass over go into the
  // options every emission uses, and Finish reads the guard back.
  CollectOptions opts = options;
  opts.written = journal->written();
  sessionsync::Sink sink = sessionsync::PassSink(opts);
  opts.guard = sink.log.guard;
  sink.BeginBatch();
  opts.batch = sink.batch;

  // With several jobs, small rollouts are read and mapped ahead on as many
  // threads; the pass emits them in order as the one-thread pass would.
  std::optional<MapAhead> ahead;
  if (const int jobs = linechunks::ResolveJobs(sessionsync::ReadJobs()); jobs > 1) {
    ahead.emplace(refs, *state, jobs);
  }

  auto save = [&] { return SaveState(options.StatePath, *state); };
  sessionsync::PassErrors pass;
  // Rollouts are many and small: the cursors are saved at a pace rather than
  // after each one (the journal covers a kill between two saves).
  sessionsync::CollectEach<SessionRef>(
      refs, "Codex session", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingPaced<SessionRef>(
          [&](const SessionRef& ref) {
            std::unique_ptr<MappedRollout> mapped = ahead ? ahead->Take(ref) : nullptr;
            return CollectRollout(ref, CursorFor(*state, ref.Path), sum, opts, mapped.get());
          },
          [&](const SessionRef& ref) { return json::Marshal(CursorFor(*state, ref.Path)); },
          save));
  ahead.reset();
  sessionsync::FinishPass(out, pass, sink, "Codex", save, &*journal);
  return out;
}

}  // namespace wispen::codexsession
