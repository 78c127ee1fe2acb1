// The Harness² trajectory mapper, for both executors' streams. The input is
// a trajectory file; its format is what its first line decides, as the
// store decides it (a first line "codex_exec" or "opencode_run" names it
// instead). Each line is read as the store reads it: a JSON object, others
// skipped but counted. After any trajectory: every event comes from a line
// past the cursor, its id is made from its dedupe id, it is one JSON line
// that decodes again, and feeding the lines one at a time gives the events
// the whole mapping gives.
// Seeds: fuzz/corpus/harness2_trajectory (streams of the store tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/harness2/store/mapping.h"
#include "runtimes/harness2/store/store.h"

WISPEN_FUZZ_TARGET(harness2_trajectory) {
  namespace h2 = wispen::harness2session;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  h2::Trajectory t;
  t.Ref.Path = "/nonexistent/runs/bench/task-1/trial-1/trajectory.jsonl";
  t.Ref.Root = "/nonexistent/runs";
  t.Ref.Rel = "bench/task-1/trial-1/trajectory.jsonl";
  t.Ref.Context.benchmark = "bench";
  t.Ref.Context.task_id = "task-1";
  t.Ref.ModTimeUnixMS = 1767225600000;
  bool decided = false;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    t.LinesRead = n;
    if (n == 1 && (text == h2::kCodexExec || text == h2::kOpenCodeRun)) {
      t.Ref.Format = std::string(text);
      decided = true;
      return;
    }
    if (!decided) {
      if (auto format = h2::detail::classifyFirstLine(text)) {
        t.Ref.Format = *format;
        decided = true;
      }
    }
    if (auto v = fe::ObjectLine(text)) t.Lines.push_back(h2::Line{n, std::move(*v)});
  });
  if (t.Ref.Format.empty()) return 0;
  const std::string session = h2::sessionIDOf(t);
  WISPEN_FUZZ_REQUIRE(!session.empty());
  fe::CheckEachCut(
      t.LinesRead, t.LinesRead, false,
      [&](int64_t cut) { return h2::MapTrajectory(cut, cut > 0, t); },
      [](const std::string& id) { return h2::harness2EventID(id); });
  for (int64_t cut : fe::Cuts(t.LinesRead)) {
    auto whole = h2::MapTrajectory(cut, cut > 0, t);
    h2::Mapper mapper(t.Ref, cut, cut > 0, session);
    std::vector<h2::MappedEvent> streamed;
    for (const auto& line : t.Lines) mapper.Consume(line, &streamed);
    WISPEN_FUZZ_REQUIRE(streamed.size() == whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
      WISPEN_FUZZ_REQUIRE(streamed[i].Event.event.id == whole[i].Event.event.id);
  }
  return 0;
}
