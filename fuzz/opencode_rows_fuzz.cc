// The OpenCode (and Kilo Code) database row mapping: message, part and
// session_message rows' JSON texts into records, the records into events.
// Only the rows' texts are fuzzed, not the database file. The input is one
// row a line: "M <data>" a message row, "P <data>" a part row,
// "S <type> <data>" a session_message row; a first line that is Kilo Code's
// folder name (as the catalogue gives it) maps as Kilo Code. After any
// rows: the records are numbered from 1 rising by one, every event comes
// from one of them, its id is made from its dedupe id in the runtime's
// namespace, and it is one JSON line that decodes again.
// Seeds: fuzz/corpus/opencode_rows (rows of the store tests' databases).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/opencode/store/mapping.h"
#include "runtimes/opencode/store/records.h"
#include "runtimes/opencode/store/store.h"

WISPEN_FUZZ_TARGET(opencode_rows) {
  namespace oc = wispen::opencodesession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  namespace catalog = wispen::runtimes::catalog;
  std::string harness(catalog::Harness(catalog::Runtime::kOpenCode));
  std::vector<oc::opencodeMessage> messages;
  oc::PartsByMessage parts;
  std::vector<oc::Record> session_records;
  int64_t time_ms = 1767225600000;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    if (n == 1 && text == catalog::Folder(catalog::Runtime::kKiloCode)) {
      harness = catalog::Harness(catalog::Runtime::kKiloCode);
    }
    if (text.size() < 2 || text[1] != ' ') return;
    std::string_view rest = text.substr(2);
    switch (text[0]) {
      case 'M': {
        oc::opencodeMessage m = oc::parseMessageJSON(rest);
        if (m.ID.empty()) m.ID = "msg-" + std::to_string(n);
        if (m.Time.Created == 0) m.Time.Created = time_ms + n;
        messages.push_back(std::move(m));
        break;
      }
      case 'P': {
        oc::opencodePart p = oc::parsePartJSON(rest);
        if (p.ID.empty()) p.ID = "part-" + std::to_string(n);
        if (p.MessageID.empty() && !messages.empty()) p.MessageID = messages.back().ID;
        parts[p.MessageID].push_back(std::move(p));
        break;
      }
      case 'S': {
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return;
        auto v = wispen::json::Parse(rest.substr(sp + 1));
        if (!v) return;
        for (auto& r : oc::sessionMessageRecords("sm-" + std::to_string(n), rest.substr(0, sp),
                                                 time_ms + n, *v)) {
          session_records.push_back(std::move(r));
        }
        break;
      }
      default:
        break;
    }
  });
  std::vector<oc::Record> records = oc::recordsFromMessages(messages, parts);
  for (size_t i = 0; i < records.size(); ++i) {
    WISPEN_FUZZ_REQUIRE(records[i].Order == static_cast<int64_t>(i + 1));
  }
  for (auto& r : session_records) {
    r.Order = static_cast<int64_t>(records.size() + 1);
    records.push_back(std::move(r));
  }
  oc::TraceRef ref;
  ref.ID = "ses-fuzz";
  ref.Kind = "sqlite";
  ref.SourcePath = "/nonexistent/opencode/opencode.db";
  ref.Directory = "/nonexistent/fuzz";
  const auto& ns = oc::eventNamespace(harness);
  for (const auto& m : oc::MapTrace(records, harness, ref)) {
    WISPEN_FUZZ_REQUIRE(m.SourceOrder >= 1 && m.SourceOrder <= static_cast<int64_t>(records.size()));
    WISPEN_FUZZ_REQUIRE(m.Event.event.id == oc::eventIDWithNamespace(m.DedupID, ns));
    fe::CheckMapped(m.Event);
  }
  return 0;
}
