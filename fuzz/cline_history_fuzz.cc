// The Cline history mapper: a history or messages document into entries,
// the entries into records, the records into events. After any document:
// the records are numbered from 1 rising by one, every event comes from the
// session start or one of them past the cursor, and it is one JSON line
// that decodes again; mapping twice gives the same ids.
// Seeds: fuzz/corpus/cline_history (history files of the store tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/cline/store/mapping.h"
#include "runtimes/cline/store/records.h"
#include "runtimes/cline/store/store.h"

WISPEN_FUZZ_TARGET(cline_history) {
  namespace cl = wispen::clinesession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  auto entries = cl::ParseEntries(wispen::fuzz::Text(data, size), "/nonexistent/history.json");
  if (!entries) return 0;
  cl::TraceRef ref;
  ref.ID = "fuzz-task";
  ref.Kind = "history";
  ref.SourcePath = "/nonexistent/tasks/fuzz-task/api_conversation_history.json";
  ref.Directory = "/nonexistent/fuzz";
  ref.UpdatedAtUnixMS = 1767225600000;
  std::vector<cl::Record> records = cl::RecordsFromEntries(*entries, ref);
  for (size_t i = 0; i < records.size(); ++i) {
    WISPEN_FUZZ_REQUIRE(records[i].Order == static_cast<int64_t>(i + 1));
  }
  const int64_t last = static_cast<int64_t>(records.size());
  std::vector<std::string> first_ids;
  for (int64_t cut : fe::Cuts(last)) {
    auto mapped = cl::MapTrace(records, cut, cut > 0, ref);
    for (const auto& m : mapped) {
      WISPEN_FUZZ_REQUIRE(m.SourceOrder >= 0 && m.SourceOrder <= last);
      WISPEN_FUZZ_REQUIRE(m.SourceOrder == 0 ? cut == 0 : m.SourceOrder > cut);
      fe::CheckMapped(m.Event);
      if (cut == 0) first_ids.push_back(m.Event.event.id);
    }
  }
  // Reading the trace again gives the same identifiers.
  auto again = cl::MapTrace(records, 0, false, ref);
  WISPEN_FUZZ_REQUIRE(again.size() == first_ids.size());
  for (size_t i = 0; i < again.size(); ++i) WISPEN_FUZZ_REQUIRE(again[i].Event.event.id == first_ids[i]);
  return 0;
}
