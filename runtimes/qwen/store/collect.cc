#include "runtimes/qwen/store/collect.h"

#include <algorithm>
#include <optional>

#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/json/mapping.h"
#include "runtimes/qwen/store/collect_json.h"
#include "runtimes/qwen/store/store_json.h"

namespace wispen::qwensession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

// Reads one changed file from line 1 and emits the events past its cursor
// that the live hooks did not record, as each record is mapped, then moves
// the cursor. After a failed emission the rest of the file is still read for
// the counts, but nothing more is emitted.
Outcome CollectFile(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                    const CollectOptions& opts) {
  if (!sessionsync::CursorBehind(cur, ref)) return {};
  Mapper mapper(ref, cur.last_line, cur.started);
  std::vector<MappedEvent> batch;
  sessionsync::LineEmitter emitted;
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Entry&& entry) {
        if (emitted.failed()) return true;
        batch.clear();
        mapper.Consume(entry, &batch);
        std::erase_if(batch, [&](const MappedEvent& m) {
          const std::string& id = m.Event.session ? m.Event.session->id : "";
          const bool covered =
              opts.LiveCoverage.Suppresses(id, m.Event.event.action, m.TimestampMS);
          if (covered) {
            ++sum.events_suppressed_live;
            if (m.Event.event.action == "session.started") cur.started = true;
          }
          return covered;
        });
        emitted.EmitCounting(
            batch, [&](const mo::Event& event) { return EmitEvent(event, opts); },
            sum.events_emitted, cur.started);
        return true;
      },
      &stats);
  sum.malformed_lines += stats.Malformed;
  // The lines before the failing one are all in the log; the failing
  // record is mapped again, with the same ids, by the next pass.
  return sessionsync::FinishLineSource(emitted, read, cur, ref, stats.Lines);
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  return sessionsync::CollectFiles<Summary>(options, NewStore(options.ProjectsDir), LoadState,
                                            "Qwen Code session", "Qwen Code", CollectFile,
                                            [](const Cursor& cur) { return json::Marshal(cur); });
}

}  // namespace wispen::qwensession
