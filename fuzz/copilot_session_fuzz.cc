// The GitHub Copilot CLI session mapper (events.jsonl records into events).
// The input is an events.jsonl file; each line is decoded as the store
// decodes it. After any file: every event comes from one of its decoded
// lines past the start line, its id is made from its dedupe id, and it is
// one JSON line that decodes again.
// Seeds: fuzz/corpus/copilot_session (events files of the tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/copilot/store/mapping.h"
#include "runtimes/copilot/store/store.h"

WISPEN_FUZZ_TARGET(copilot_session) {
  namespace cp = wispen::copilotsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::vector<cp::Record> records;
  int64_t lines = 0;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    lines = n;
    if (auto r = cp::DecodeRecord(text, n)) {
      WISPEN_FUZZ_REQUIRE(r->Line == n);
      records.push_back(std::move(*r));
    }
  });
  cp::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.Dir = "/nonexistent/session-state/fuzz-session";
  ref.Path = ref.Dir + "/events.jsonl";
  ref.CopilotDir = "/nonexistent";
  fe::CheckEachCut(
      lines, lines, false, [&](int64_t cut) { return cp::MapSession(records, cut, cut > 0, ref); },
      [](const std::string& id) { return cp::copilotEventID(id); });
  return 0;
}
