#include "runtimes/pi/store/collect.h"

#include <optional>

#include "runtimes/pi/store/collect_json.h"
#include "runtimes/pi/store/store_json.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/json/mapping.h"

namespace wispen::pisession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

// Reads one changed file from line 1 and emits the events past its cursor
// as each entry is mapped, then moves the cursor. After a failed emission
// the rest of the file is still read for the counts, but nothing more is
// emitted.
Outcome CollectFile(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                    const CollectOptions& opts) {
  if (cur.last_line >= 1 && cur.mod_time_ms == ref.ModTimeMS && cur.size_bytes == ref.SizeBytes) {
    return {};
  }
  if (ref.SizeBytes < cur.size_bytes) {
    // Rewritten or cut: map it again from line 1; its events keep their ids.
    cur.last_line = 0;
    cur.started = false;
  }
  Mapper mapper(ref, cur.last_line, cur.started);
  std::vector<MappedEvent> batch;
  bool produced = false;
  std::optional<Error> emit_error;
  int64_t failed_line = 0;
  int64_t group_line = 0;
  int64_t previous_group = 0;
  bool any_emitted = false;
  auto emit = [&]() {
    for (MappedEvent& ev : batch) {
      produced = true;
      if (auto st = EmitEvent(ev.Event, opts); !st) {
        emit_error = st.error();
        failed_line = ev.SourceLine;
        return;
      }
      ++sum.events_emitted;
      if (ev.Event.event.action == "session.started") cur.started = true;
      if (!any_emitted || ev.SourceLine != group_line) {
        previous_group = group_line;
        group_line = ev.SourceLine;
        any_emitted = true;
      }
    }
  };
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Entry&& entry) {
        if (emit_error) return true;
        batch.clear();
        mapper.Consume(entry, &batch);
        emit();
        return true;
      },
      &stats,
      // The session start goes out only once the file could be opened.
      [&] {
        mapper.Start(&batch);
        emit();
      });
  sum.malformed_lines += stats.Malformed;
  if (emit_error || !read) {
    // The lines before the failing one are all in the log; the failing
    // entry is mapped again, with the same ids, by the next pass.
    const int64_t done = emit_error && failed_line == group_line ? previous_group : group_line;
    if (done > cur.last_line) cur.last_line = done;
    if (emit_error) return {true, emit_error};
    return {false, read.error()};
  }
  cur.last_line = std::max(cur.last_line, stats.Lines);
  cur.mod_time_ms = ref.ModTimeMS;
  cur.size_bytes = ref.SizeBytes;
  return {produced, std::nullopt};
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print) {
    opts.StatePath.clear();
    opts.Write = false;
  }
  auto refs = sessionsync::RecentSources(out, NewStore(opts.SessionsDir), opts.Since,
                                         [](const SessionRef& r) { return r.ModTimeMS; });
  if (!refs) return out;
  sum.sessions = static_cast<int64_t>(refs->size());
  if (refs->empty()) return out;
  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  opts.written = journal->written();
  sessionsync::Sink sink = sessionsync::PassSink(opts);
  opts.guard = sink.log.guard;

  auto store = NewStore(opts.SessionsDir);
  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors pass;
  for (const SessionRef& ref : *refs) {
    Cursor& cur = state->cursor(ref.Path);
    const std::string before = json::Marshal(cur);
    Outcome o = CollectFile(*store, ref, cur, sum, opts);
    if (json::Marshal(cur) != before) (void)save();
    if (o.error && sessionsync::EndsPass(*o.error)) {
      if (o.changed) ++sum.sessions_changed;
      pass.ended_by = *o.error;
      pass.errs.push_back(*o.error);
      break;
    }
    if (o.error) {
      ++sum.errors;
      pass.errs.push_back(errors::Wrap(*o.error, "Pi session {}", ref.Path));
      continue;
    }
    if (o.changed) ++sum.sessions_changed;
  }
  sessionsync::FinishPass(out, pass, sink, "Pi", save, &*journal);
  return out;
}

}  // namespace wispen::pisession
