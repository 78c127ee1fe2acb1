#include "runtimes/factory/store/collect.h"

#include <algorithm>
#include <optional>

#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/state_file.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/factory/store/collect_json.h"

namespace wispen::factorysession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::sessions>("Factory");

// One changed session read from line 1: its records past the cursor are
// mapped and emitted as they are read, the usage event after the last one;
// then the cursor moves. After a refused emission the rest of the file is
// still read for the counts, but nothing more is emitted.
Outcome CollectSession(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                       const CollectOptions& opts) {
  if (!cur.source_path.empty() && cur.source_path != ref.Path) {
    // The session moved to another project folder: its lines start over.
    cur.last_line = 0;
    cur.started = false;
    cur.settings_mtime_ms = 0;
  }
  if (!cur.usage_totals && cur.settings_mtime_ms != 0 &&
      cur.settings_mtime_ms == ref.SettingsUnixMS && ref.settings) {
    // This settings file was taken into account already: report nothing for it.
    cur.usage_totals = CurrentTotals(*ref.settings);
  }
  if (cur.last_line > 0 && cur.long_lines && cur.mtime_ms == ref.ModTimeUnixMS &&
      cur.size_bytes == ref.SizeBytes && cur.settings_mtime_ms == ref.SettingsUnixMS) {
    return {};
  }
  if (ref.SizeBytes < cur.size_bytes) {
    // Rewritten shorter under the same path: mapped again from line 1, with
    // the same ids; the start was reported already.
    cur.last_line = 0;
  }
  const bool usage_due =
      ref.settings && ref.SettingsUnixMS > 0 && ref.SettingsUnixMS != cur.settings_mtime_ms;
  Mapper mapper(ref, cur.last_line, cur.started, usage_due, cur.usage_totals);
  std::vector<MappedEvent> batch;
  bool mapped = false;
  std::optional<Error> refused;
  // The line of the last accepted event, and the last line before it whose
  // events were all accepted.
  std::optional<int64_t> group_line;
  int64_t before_group = 0;
  auto emit = [&] {
    for (MappedEvent& ev : batch) {
      mapped = true;
      const bool starts = ev.Event.event.action == "session.started";
      if (auto st = EmitEvent(ev.Event, opts); !st) {
        refused = st.error();
        const std::optional<int64_t> done =
            group_line && *group_line == ev.SourceLine
                ? (before_group > 0 ? std::optional<int64_t>(before_group) : std::nullopt)
                : group_line;
        if (done && *done > cur.last_line) cur.last_line = *done;
        return;
      }
      ++sum.events_emitted;
      if (starts) cur.started = true;
      if (!group_line || *group_line != ev.SourceLine) {
        before_group = group_line.value_or(0);
        group_line = ev.SourceLine;
      }
    }
  };
  int64_t records = 0;
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Record&& r) {
        ++records;
        if (refused) return true;
        batch.clear();
        mapper.Consume(r, &batch);
        emit();
        return true;
      },
      &stats);
  sum.malformed_lines += stats.Malformed;
  if (stats.Partial) ++sum.partial_sessions;
  if (!refused && read) {
    batch.clear();
    mapper.Finish(records, &batch);
    emit();
  }
  if (refused || !read) {
    if (mapped) cur.source_path = ref.Path;
    if (!refused && group_line && *group_line > cur.last_line) {
      // A read that failed midway: what was emitted stays emitted.
      cur.last_line = *group_line;
    }
    if (refused) return {true, refused};
    return {mapped, read.error()};
  }
  cur.source_path = ref.Path;
  cur.last_line = stats.Lines;
  cur.long_lines = true;
  cur.mtime_ms = ref.ModTimeUnixMS;
  cur.size_bytes = ref.SizeBytes;
  cur.settings_mtime_ms = ref.SettingsUnixMS;
  if (usage_due) {
    if (auto totals = CurrentTotals(*ref.settings)) cur.usage_totals = *totals;
  }
  return {usage_due || mapped, std::nullopt};
}

}  // namespace

std::function<Status(const mo::Event&, const CollectOptions&)> EmitEvent = DefaultEmitEvent;

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

std::string DefaultStatePath() { return sessionsync::UserStatePath("factory.json"); }

std::string ResolveStatePath(const std::string& state, bool user_mode) {
  return sessionsync::StatePathBesideLog(state, user_mode, "factory-state.json",
                                         DefaultStatePath());
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  sessionsync::ReplayWholeWhenPrinting(opts);
  auto store = NewStore(opts.SessionsDir);
  auto refs = sessionsync::RecentSources(out, store, opts.Since,
                                         [](const SessionRef& r) { return r.ModTimeUnixMS; });
  if (!refs) return out;
  sum.sessions = static_cast<int64_t>(refs->size());
  if (refs->empty()) return out;
  auto state = sessionsync::LoadCursorMap<&State::sessions>(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto begun = sessionsync::BeginPass(out, opts);
  if (!begun) return out;
  sessionsync::Sink& sink = begun->sink;

  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<SessionRef>(
      *refs, "Factory session", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingEach<SessionRef>(
          [&](const SessionRef& ref) {
            return CollectSession(*store, ref, (*state->sessions)[ref.ID], sum, opts);
          },
          [&](const SessionRef& ref) { return json::Marshal((*state->sessions)[ref.ID]); }, save));
  sessionsync::FinishPass(out, pass, sink, "Factory", save, &begun->journal);
  return out;
}

}  // namespace wispen::factorysession
