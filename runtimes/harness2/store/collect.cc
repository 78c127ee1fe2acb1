#include "runtimes/harness2/store/collect.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/state_file.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/harness2/store/collect_json.h"
#include "runtimes/harness2/store/harness2session_detail.h"

namespace wispen::harness2session {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::files>("Harness²");

Cursor& CursorFor(State& state, const std::string& path) {
  if (!state.files) state.files.emplace();
  return (*state.files)[path];
}

struct Scanned {
  std::string session_id;
  int64_t complete_lines = 0;
};

// The first pass over a changed file: its complete lines and its session id,
// decoding only the lines that may name the id.
Result<Scanned> FirstPass(const Store& store, const TrajectoryRef& ref) {
  Scanned out;
  ReadStats stats;
  Status s = store.Scan(
      ref,
      [&](Line&& line) {
        out.session_id = sessionIDFromLine(ref.Format, line.Object);
        return true;
      },
      &stats,
      [&](std::string_view line) {
        return out.session_id.empty() && mayHoldSessionID(ref.Format, line);
      });
  if (!s) return s.error();
  out.complete_lines = stats.LinesRead;
  if (out.session_id.empty()) out.session_id = fallbackSessionID(ref);
  return out;
}

// The first n events of the file's mapping reached the sink: the cursor
// keeps them. `first_missed` is the line of the first event not emitted (0
// when every event was); that line is mapped again by the next run, and its
// events that were emitted come out again with the same ids.
void Commit(Cursor& cur, int64_t n, bool any_started, int64_t first_missed,
            int64_t complete_lines) {
  if (any_started) cur.started = true;
  cur.events += n;
  if (first_missed == 0) {
    cur.line = std::max(cur.line, complete_lines);
  } else {
    cur.line = std::max(cur.line, first_missed - 1);
  }
}

// Reads one trajectory and emits the events past its cursor as each line is
// mapped, then moves the cursor. After a failed emission the rest of the
// file is still read so the counts cover it, but nothing more is emitted.
Outcome CollectFile(const Store& store, const TrajectoryRef& ref, Cursor& cur, Summary& sum,
                    const CollectOptions& opts) {
  if (cur.size_bytes >= 1 && cur.size_bytes == ref.SizeBytes &&
      cur.mod_time_unix_ms == ref.ModTimeUnixMS) {
    return {};
  }
  auto first = FirstPass(store, ref);
  if (!first) return {false, first.error()};
  if (!cur.session_id.empty() && cur.session_id != first->session_id) {
    cur = Cursor{};
  } else if (first->complete_lines < cur.line) {
    cur.line = 0;
  }
  cur.session_id = first->session_id;

  Mapper mapper(ref, cur.line, cur.started, first->session_id);
  std::vector<MappedEvent> batch;
  int64_t emitted = 0;
  bool any_started = false;
  std::optional<Error> emit_error;
  int64_t first_missed = 0;
  int64_t last_consumed = 0;
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Line&& line) {
        if (emit_error) return true;
        last_consumed = line.Number;
        batch.clear();
        mapper.Consume(line, &batch);
        for (MappedEvent& ev : batch) {
          if (auto st = EmitEvent(ev.Event, opts); !st) {
            emit_error = st.error();
            first_missed = ev.SourceLine;
            return true;
          }
          ++emitted;
          ++sum.events_emitted;
          if (ev.Event.event.action == "session.started") any_started = true;
        }
        return true;
      },
      &stats);
  sum.malformed_lines += stats.Malformed;
  if (stats.Partial) ++sum.partial_files;
  if (emit_error) {
    Commit(cur, emitted, any_started, first_missed, stats.LinesRead);
    return {emitted > 0, emit_error};
  }
  if (!read) {
    // What was emitted before the failure stays emitted; the rest of the
    // file is read again on the next run.
    if (emitted > 0) Commit(cur, emitted, any_started, last_consumed + 1, stats.LinesRead);
    return {emitted > 0, read.error()};
  }
  Commit(cur, emitted, any_started, 0, stats.LinesRead);
  cur.size_bytes = ref.SizeBytes;
  cur.mod_time_unix_ms = ref.ModTimeUnixMS;
  return {emitted > 0, std::nullopt};
}

using detail::Dir;

}  // namespace

std::function<Status(const mo::Event&, const CollectOptions&)> EmitEvent = DefaultEmitEvent;

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("harness2.json"); }

std::string ResolveStatePath(const std::string& value, bool user_mode) {
  return sessionsync::StatePathBesideLog(value, user_mode, "harness2-state.json",
                                         DefaultStatePath());
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) {
  if (!state.files) state.files.emplace();
  return kStateFile.Save(path, state);
}

void remember(State& state, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (std::find(state.roots.begin(), state.roots.end(), root) == state.roots.end()) {
      state.roots.push_back(root);
    }
  }
  std::sort(state.roots.begin(), state.roots.end());
}

Result<std::vector<std::string>> Roots(const std::vector<std::string>& dirs, const State* state) {
  if (!dirs.empty()) {
    auto store = NewStore(dirs);
    if (!store) return store.error();
    return store->Roots;
  }
  std::vector<std::string> all = DefaultRunsDirs();
  if (state != nullptr) all.insert(all.end(), state->roots.begin(), state->roots.end());
  if (all.empty()) return std::vector<std::string>{};
  auto store = NewStore(all);
  if (!store) return store.error();
  return store->Roots;
}

std::vector<std::string> UserRememberedRoots(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return {};
  State state;
  if (!json::Unmarshal(*bytes, state) || state.version != 1) return {};
  return state.roots;
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print && !opts.Write) opts.StatePath.clear();
  if (opts.Print) opts.Write = false;
  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto roots = Roots(opts.RunsDirs, &*state);
  if (!roots) {
    out.error = roots.error();
    return out;
  }
  if (opts.RunsDirs.empty() && !opts.ExtraRoots.empty()) {
    std::vector<std::string> all = *roots;
    all.insert(all.end(), opts.ExtraRoots.begin(), opts.ExtraRoots.end());
    auto extended = NewStore(all);
    if (!extended) {
      out.error = extended.error();
      return out;
    }
    *roots = extended->Roots;
  }
  sum.roots = *roots;
  Store store;
  store.Roots = *roots;
  Listing listing = store.list();
  sessionsync::PassErrors pass;
  sum.errors += static_cast<int64_t>(listing.errors.size());
  pass.errs = listing.errors;
  if (!opts.RunsDirs.empty()) remember(*state, *roots);

  auto begun = sessionsync::BeginPass(out, opts);
  if (!begun) return out;
  sessionsync::Sink& sink = begun->sink;
  auto save = [&] { return SaveState(opts.StatePath, *state); };

  const std::vector<TrajectoryRef> refs = sessionwindow::Recent(
      listing.trajectories, opts.Since, [](const TrajectoryRef& r) { return r.ModTimeUnixMS; });
  sum.trajectories = static_cast<int64_t>(refs.size());
  // A run killed part-way reads again only from the file it was in.
  sessionsync::CollectEachUntilEnded<TrajectoryRef>(
      refs, "Harness² trajectory", sum.files_changed, sum.errors, pass,
      sessionsync::SavingEach<TrajectoryRef>(
          [&](const TrajectoryRef& ref) {
            return CollectFile(store, ref, CursorFor(*state, ref.Path), sum, opts);
          },
          [&](const TrajectoryRef& ref) { return json::Marshal(CursorFor(*state, ref.Path)); },
          save),
      [](const TrajectoryRef& ref) { return ref.Path; });
  sessionsync::FinishPass(out, pass, sink, "Harness²", save, &begun->journal);
  return out;
}

}  // namespace wispen::harness2session
