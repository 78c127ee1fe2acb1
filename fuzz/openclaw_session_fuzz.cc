// The OpenClaw session mapper (a session file's JSON Lines entries into
// records, the records into events). The input is a session file; each line
// is decoded as the store decodes it. After any file: the records are
// numbered from 1 rising by one, every event comes from a record past the
// last order, its id is made from its dedupe id, and it is one JSON line
// that decodes again.
// Seeds: fuzz/corpus/openclaw_session (session files of the tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/openclaw/store/mapping.h"
#include "runtimes/openclaw/store/records.h"
#include "runtimes/openclaw/store/store.h"

WISPEN_FUZZ_TARGET(openclaw_session) {
  namespace oc = wispen::openclawsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::vector<oc::Record> records;
  oc::RecordBuilder builder(1767225600000);
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t, std::string_view text) {
    if (auto entry = oc::DecodeEntry(text)) builder.Add(*entry, records);
  });
  for (size_t i = 0; i < records.size(); ++i) {
    WISPEN_FUZZ_REQUIRE(records[i].Order == static_cast<int64_t>(i + 1));
  }
  oc::TraceRef ref;
  ref.ID = "fuzz-session";
  ref.Profile = "main";
  ref.SourcePath = "/nonexistent/agents/main/sessions/fuzz-session.jsonl";
  const int64_t last = static_cast<int64_t>(records.size() / 2);
  for (int64_t cut : {int64_t{0}, last}) {
    oc::Mapper mapper(ref, cut);
    for (const auto& r : records) mapper.Consume(r);
    for (const auto& m : mapper.Take()) {
      WISPEN_FUZZ_REQUIRE(m.SourceOrder > cut &&
                          m.SourceOrder <= static_cast<int64_t>(records.size()));
      WISPEN_FUZZ_REQUIRE(m.Event.event.id == oc::openClawEventID(m.DedupID));
      fe::CheckMapped(m.Event);
    }
  }
  return 0;
}
