#include "runtimes/claude/store/collect.h"

#include <fmt/format.h>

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

}  // namespace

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
  auto collect_one = [&](const SessionRef& ref) -> Outcome {
    Cursor& cur = CursorFor(*state, ref.Path);
    if (ref.SizeBytes < cur.size_bytes) {
      cur.last_line = 0;
      cur.started = false;
    }
    if (ref.SizeBytes == cur.size_bytes && ref.ModTimeUnixMS == cur.mtime_unix_ms) return {};
    // Once the ledger cannot read back what it holds, a transcript mapped
    // with it could count a response again: this and every later transcript
    // of the pass fail, and the next pass reads them.
    if (const auto& lost = ledger.Failure()) return {false, *lost};
    // Two walks over the same bytes: the first plans (usage, fallback time,
    // which memories later lines need), the second maps and emits record by
    // record, so no transcript is ever held whole. The first walk decodes
    // only what planning reads of each line.
    auto transcript = store->Open(ref);
    if (!transcript) return {false, transcript.error()};
    SessionMapper mapper(ref, cur.last_line, cur.started, &ledger);
    WalkResult read =
        transcript->WalkPlan([&](int64_t line, const PlanFacts& facts) { mapper.Plan(line, facts); });
    sum.malformed_lines += read.malformed;
    if (read.partial) ++sum.partial_sessions;
    if (read.error) return {false, read.error};
    mapper.EndPlan();
    if (const auto& lost = ledger.Failure()) return {false, *lost};
    int64_t emitted = 0;
    std::optional<int64_t> safe;
    std::optional<int64_t> prev_line;
    std::optional<Error> refused;
    // The sink holds appended events in batches: the cursor moves past a
    // line only once its events are written. `written_safe` is the last line
    // all of whose events are written, `first_held` the source line of the
    // first event the batch holds.
    std::optional<int64_t> written_safe;
    std::optional<int64_t> first_held;
    bool started_held = false;
    auto flush = [&]() -> bool {
      if (auto st = sink.Flush(); !st) {
        AdvancePartial(cur, written_safe,
                       first_held ? mapper.RetryFromAtOrAfter(*first_held) : int64_t{0});
        refused = st.error();
        return false;
      }
      written_safe = safe;
      first_held.reset();
      if (started_held) cur.started = true;
      started_held = false;
      return true;
    };
    WalkResult again = transcript->Walk([&](Record& r) {
      for (MappedEvent& e : mapper.Map(r)) {
        if (prev_line && e.SourceLine != *prev_line) {
          safe = *prev_line;
          if (sink.BatchFull() && !flush()) return false;
        }
        const bool starts = e.Event.event.action == "session.started";
        if (auto st = sink.Emit(std::move(e.Event)); !st) {
          // What the batch holds was accepted: it is written first.
          if (!flush()) return false;
          AdvancePartial(cur, safe, mapper.RetryFromAtOrAfter(e.SourceLine));
          refused = st.error();
          return false;
        }
        if (!first_held) first_held = e.SourceLine;
        ++sum.events_emitted;
        ++emitted;
        prev_line = e.SourceLine;
        if (starts) started_held = true;
      }
      return true;
    });
    if (refused) return {true, refused};
    if (again.error) {
      if (auto st = sink.Flush(); !st) return {emitted > 0, st.error()};
      if (started_held) cur.started = true;
      return {emitted > 0, again.error};
    }
    if (!flush()) return {true, refused};
    cur.last_line = read.last_line;
    cur.size_bytes = ref.SizeBytes;
    cur.mtime_unix_ms = ref.ModTimeUnixMS;
    return {emitted > 0, std::nullopt};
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
  auto collect = sessionsync::SavingEach<SessionRef>(
      collect_one,
      [&](const SessionRef& ref) { return json::Marshal(CursorFor(*state, ref.Path)); }, save);
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<SessionRef>(refs, "Claude session", sum.sessions_changed, sum.errors,
                                       pass, collect, stop_error);
  sessionsync::FinishPass(out, pass, sink, "Claude", save, &*journal);
  return out;
}

}  // namespace wispen::claudesession
