#include "runtimes/prime/store/collect.h"

#include <algorithm>
#include <optional>

#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/state_file.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/prime/store/collect_json.h"

namespace wispen::primesession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::files>("Prime Agent");

// Reads one changed file from line 1 and emits the events past its cursor
// as each entry is mapped, then moves the cursor. After a refused emission
// the rest of the file is still read for the counts, but nothing more is
// emitted.
Outcome CollectFile(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                    const CollectOptions& opts) {
  if (cur.last_line >= 1 && cur.mod_time_ms == ref.ModTimeMS && cur.size_bytes == ref.SizeBytes) {
    return {};
  }
  if (ref.SizeBytes < cur.size_bytes) {
    // Rewritten shorter: mapped again from line 1 with the same ids; the
    // start was reported already.
    cur.last_line = 0;
  }
  std::string parent;
  if (ref.Header) {
    if (const json::Value* p = ref.Header->Find("parentSession"); p != nullptr && p->is_string()) {
      parent = std::string(sys::TrimSpace(p->text()));
    }
  }
  if (parent.empty() && !sys::TrimSpace(cur.subagent_of).empty()) parent = cur.subagent_of;

  Mapper mapper(ref, cur.last_line, cur.started, parent);
  std::vector<MappedEvent> batch;
  bool produced = false;
  std::optional<Error> refused;
  std::optional<int64_t> group_line;
  std::optional<int64_t> before_group;
  auto emit = [&] {
    for (MappedEvent& ev : batch) {
      produced = true;
      const bool starts = ev.Event.event.action == "session.started";
      if (auto st = EmitEvent(ev.Event, opts); !st) {
        refused = st.error();
        // The last line all of whose events went out.
        const std::optional<int64_t> done =
            group_line && *group_line == ev.SourceLine ? before_group : group_line;
        if (done && *done > cur.last_line) cur.last_line = *done;
        cur.subagent_of = parent;
        return;
      }
      ++sum.events_emitted;
      if (starts) cur.started = true;
      if (!group_line || *group_line != ev.SourceLine) {
        before_group = group_line;
        group_line = ev.SourceLine;
      }
    }
  };
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Entry&& entry) {
        if (refused) return true;
        batch.clear();
        mapper.Consume(entry, &batch);
        emit();
        return true;
      },
      &stats,
      [&] {
        // The session start goes out only once the file could be opened.
        batch.clear();
        mapper.Start(&batch);
        emit();
      });
  sum.malformed_lines += stats.Malformed;
  if (refused) return {true, refused};
  if (!read) {
    // What went out before the failure stays out.
    if (group_line && *group_line > cur.last_line) cur.last_line = *group_line;
    return {produced, read.error()};
  }
  cur.last_line = std::max(cur.last_line, stats.Lines);
  cur.mod_time_ms = ref.ModTimeMS;
  cur.size_bytes = ref.SizeBytes;
  cur.subagent_of = parent;
  return {produced, std::nullopt};
}

}  // namespace

std::function<Status(const mo::Event&, const CollectOptions&)> EmitEvent = DefaultEmitEvent;

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

Cursor& State::cursor(const std::string& path) {
  if (!files) files.emplace();
  return (*files)[StateKey(path)];
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

std::string DefaultStatePath() { return sessionsync::UserStatePath("prime.json"); }

std::string ResolveStatePath(const std::string& state, bool user_mode) {
  return sessionsync::StatePathBesideLog(state, user_mode, "prime-state.json", DefaultStatePath());
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  return sessionsync::CollectFiles<Summary>(options,
                                            NewStore(options.SessionsDir, options.ArtifactsDir),
                                            LoadState, "Prime Agent session", "Prime Agent",
                                            CollectFile,
                                            [](const Cursor& cur) { return json::Marshal(cur); });
}

}  // namespace wispen::primesession
