// The Factory Droid transcript mapper (a session's JSON Lines records into
// events, then the usage event from its settings' totals). The input is a
// transcript; each line is decoded as the store decodes it. After any
// transcript: every event comes from one of its lines past the cursor (or
// the usage event's line just after the last), its id is made from its
// dedupe id, and it is one JSON line that decodes again.
// Seeds: fuzz/corpus/factory_session (transcripts of the tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/factory/store/mapping.h"
#include "runtimes/factory/store/store.h"
#include "runtimes/factory/store/store_json.h"

WISPEN_FUZZ_TARGET(factory_session) {
  namespace fs_ = wispen::factorysession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::vector<fs_::Record> records;
  int64_t lines = 0;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    lines = n;
    fs_::Record rec;
    if (text.empty() || !wispen::json::Unmarshal(text, rec)) return;
    rec.Line = n;
    rec.Raw = std::string(text);
    records.push_back(std::move(rec));
  });
  fs_::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.ProjectDirName = "-nonexistent-fuzz";
  ref.Path = "/nonexistent/factory/sessions/-nonexistent-fuzz/fuzz-session.jsonl";
  ref.CWD = "/nonexistent/fuzz";
  fe::CheckEachCut(
      lines, lines + 1, false,
      [&](int64_t cut) { return fs_::MapSession(records, cut, cut > 0, false, std::nullopt, ref); },
      [](const std::string& id) { return fs_::factoryEventID(id); });
  return 0;
}
