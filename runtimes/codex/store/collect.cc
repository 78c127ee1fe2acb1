#include "runtimes/codex/store/collect.h"

#include <algorithm>
#include <set>

#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/pass.h"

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

// Reads one rollout past its cursor, emitting each record's events as soon
// as it is mapped, and moves the cursor.
Outcome CollectRollout(const SessionRef& ref, Cursor& cur, Summary& sum,
                       const CollectOptions& opts) {
  if (ref.SizeBytes < cur.size_bytes) {
    cur.last_line = 0;
    cur.started = false;
    cur.token_count_turns.clear();
  }
  if (ref.SizeBytes == cur.size_bytes && ref.ModTimeUnixMS == cur.mtime_unix_ms) return {};
  auto rollout = Rollout::Open(ref.Path);
  if (!rollout) return {false, rollout.error()};
  auto turns = rollout->UsageRecordTurns();
  if (!turns) return {false, turns.error()};
  Mapper mapper(ref, cur.last_line, cur.started,
                std::set<std::string>(turns->begin(), turns->end()), cur.token_count_turns);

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
  Status read = rollout->ScanRecords(
      [&](Record&& rec) {
        // Between two lines: a full batch is written before more is held.
        if (opts.batch && opts.batch->held_bytes() >= sessionsync::kBatchBytes) flush();
        // After a failed emission the rest is still read, so the counts of
        // malformed and partial lines cover the whole file.
        if (emitted.failed() || flush_failed) return true;
        batch.clear();
        mapper.Consume(rec, &batch);
        emitted.EmitAll(batch, emit, [&](const MappedEvent& ev) {
          ++sum.events_emitted;
          if (ev.Event.event.action == "session.started") cur.started = true;
          RememberCountedTurn(cur, ev.CountedTurn);
        });
        return true;
      },
      &stats);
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

  auto save = [&] { return SaveState(options.StatePath, *state); };
  sessionsync::PassErrors pass;
  // Rollouts are many and small: the cursors are saved at a pace rather than
  // after each one (the journal covers a kill between two saves).
  sessionsync::CollectEach<SessionRef>(
      refs, "Codex session", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingPaced<SessionRef>(
          [&](const SessionRef& ref) {
            return CollectRollout(ref, CursorFor(*state, ref.Path), sum, opts);
          },
          [&](const SessionRef& ref) { return json::Marshal(CursorFor(*state, ref.Path)); },
          save));
  sessionsync::FinishPass(out, pass, sink, "Codex", save, &*journal);
  return out;
}

}  // namespace wispen::codexsession
