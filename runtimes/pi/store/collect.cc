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
  if (!sessionsync::CursorBehind(cur, ref)) return {};
  Mapper mapper(ref, cur.last_line, cur.started, opts.Runtime);
  std::vector<MappedEvent> batch;
  sessionsync::LineEmitter emitted;
  auto emit = [&]() {
    emitted.EmitCounting(
        batch, [&](const mo::Event& event) { return EmitEvent(event, opts); }, sum.events_emitted,
        cur.started);
  };
  ReadStats stats;
  Status read = store.Scan(
      ref,
      [&](Entry&& entry) {
        if (emitted.failed()) return true;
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
  // The lines before the failing one are all in the log; the failing
  // entry is mapped again, with the same ids, by the next pass.
  return sessionsync::FinishLineSource(emitted, read, cur, ref, stats.Lines);
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  const std::string name(runtimes::catalog::Describe(options.Runtime).display_name);
  return sessionsync::CollectFiles<Summary>(options, NewStore(options.SessionsDir), LoadState,
                                            name + " session", name, CollectFile,
                                            [](const Cursor& cur) { return json::Marshal(cur); });
}

}  // namespace wispen::pisession
