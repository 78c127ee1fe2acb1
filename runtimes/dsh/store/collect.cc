#include "runtimes/dsh/store/collect.h"

#include <filesystem>
#include <optional>

#include "runtimes/dsh/store/collect_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/state_file.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::dshsession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::sources>("DeepSeek");

Cursor& CursorFor(State& state, const std::string& path) {
  if (!state.sources) state.sources.emplace();
  return (*state.sources)[path];
}

workspacespool::Session SpoolSession(const SessionRef& ref) {
  return workspacespool::Session{ref.Meta ? ref.Meta->CWD : "", std::string(kHarness), ref.ID};
}

// Reads one changed log from line 1 and emits the events past its cursor as
// each record is mapped, then moves the cursor. A first, cheap read finds
// the inherited seed of a forked session (only lines naming the seed kind are
// decoded), so the log is never held whole. After a failed emission the rest
// of the log is still read, so that the counts cover the whole file, but
// nothing more is emitted.
Outcome CollectSession(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                       const CollectOptions& opts) {
  if (cur.mod_time_ms == ref.ModTimeUnixMS && cur.size_bytes == ref.SizeBytes &&
      !cur.partial_tail && !cur.partial_frame) {
    return {};
  }
  if (ref.SizeBytes < cur.size_bytes) {
    // Replaced or cut: map it again from line 1.
    cur.last_line = 0;
    cur.started = false;
  }
  int64_t seed_cut = 0;
  {
    ReadStats seed_stats;
    Status s = store.Scan(
        ref,
        [&](Record&& rec) {
          if (IsInheritedSeed(rec)) seed_cut = rec.Line;
          return true;
        },
        &seed_stats,
        [](std::string_view line) { return line.find("session/end-seed") != std::string_view::npos; });
    if (!s) return {false, s.error()};
  }
  Mapper mapper(ref, cur.last_line, cur.started, seed_cut);
  ReadStats stats;
  std::vector<MappedEvent> batch;
  sessionsync::LineEmitter emitted;
  const auto emit = [&](const mo::Event& event) { return EmitEvent(event, opts); };
  int64_t last_record = 0;
  bool saw_header = false;
  Status read = store.Scan(
      ref,
      [&](Record&& rec) {
        if (emitted.failed()) return true;
        last_record = rec.Line;
        if (rec.Kind == "session") saw_header = true;
        batch.clear();
        mapper.Consume(rec, &batch);
        emitted.EmitAll(batch, emit, [&](const MappedEvent& ev) {
          ++sum.events_emitted;
          ++cur.events;
          if (ev.Event.event.action == "session.started") cur.started = true;
        });
        return true;
      },
      &stats);
  sum.malformed_lines += stats.MalformedLines;
  if (stats.PartialTail || stats.PartialFrame) ++sum.partial_sessions;
  // Every event of the lines before the failing one is in the log; the
  // failing record is mapped again, with the same ids, by the next pass.
  if (auto failed = sessionsync::FailedLines(emitted, read, cur.last_line, emitted.produced()))
    return *failed;
  if (last_record > 0) cur.last_line = last_record;
  cur.size_bytes = ref.SizeBytes;
  cur.mod_time_ms = ref.ModTimeUnixMS;
  cur.partial_tail = stats.PartialTail;
  cur.partial_frame = stats.PartialFrame;
  if (saw_header) cur.started = true;
  return {emitted.produced(), std::nullopt};
}

}  // namespace

namespace detail {

std::string cleanPath(std::string_view path) { return sessionfs::CleanFolder(path); }

}  // namespace detail

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("dsh.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("dsh.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

std::vector<SessionRef> FilterRefs(const std::vector<SessionRef>& refs,
                                   const CollectOptions& options) {
  return sessionsync::SessionInWorkspace(
      refs, options.SessionID, options.Workspace,
      [](const SessionRef& ref) -> std::optional<std::string> {
        if (!ref.Meta) return std::nullopt;
        return ref.Meta->CWD;
      });
}

int64_t SpoolPendingBytes(const SessionRef& ref) {
  if (!ref.Meta) return 0;
  return workspacespool::PendingBytes(SpoolSession(ref));
}

// Printing replays every session whole: no cursors, no appends, no drain.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  return sessionsync::ListedPassOnce<Summary>(
      options, [](const CollectOptions& o) { return NewStore(o.DSHHome); },
      [](const SessionRef& r) { return r.ModTimeUnixMS; }, FilterRefs, LoadState,
      [](const Store& store, auto& opened, const CollectOptions& opts, auto& out) {
        Summary& sum = out.summary;
        State& state = *opened.state;
        const bool drain = opts.Write && !opts.Print;
        auto save = [&] { return SaveState(opts.StatePath, state); };
        sessionsync::PassErrors pass;
        for (const SessionRef& ref : opened.refs) {
          Cursor& cur = CursorFor(state, ref.Path);
          const std::string before = json::Marshal(cur);
          bool stop = false;
          if (drain && ref.Meta) {
            workspacespool::Summary drained;
            Status st = workspacespool::DrainSession(
                SpoolSession(ref), [&](const mo::Event& e) { return EmitEvent(e, opts); }, drained);
            sum.spool_events += drained.Events;
            sum.spool_rejected += drained.Rejected;
            if (!st) {
              if (sessionsync::EndsPass(st.error())) {
                pass.ended_by = st.error();
                pass.errs.push_back(st.error());
                stop = true;
              } else {
                ++sum.errors;
                pass.errs.push_back(errors::Wrap(st.error(), "DeepSeek session {} spool", ref.ID));
              }
            }
          }
          if (!stop) {
            Outcome o = CollectSession(store, ref, cur, sum, opts);
            if (o.error && sessionsync::EndsPass(*o.error)) {
              if (o.changed) ++sum.sessions_changed;
              pass.ended_by = *o.error;
              pass.errs.push_back(*o.error);
              stop = true;
            } else if (o.error) {
              ++sum.errors;
              pass.errs.push_back(errors::Wrap(*o.error, "DeepSeek session {}", ref.ID));
            } else if (o.changed) {
              ++sum.sessions_changed;
            }
          }
          // A pass killed part-way reads again only from the log it was in.
          if (json::Marshal(cur) != before) (void)save();
          if (stop) break;
        }
        sessionsync::FinishPass(out, pass, opened.begun->sink, "DeepSeek", save,
                                &opened.begun->journal);
      });
}

}  // namespace wispen::dshsession
