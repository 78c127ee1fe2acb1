// The Cursor trace mapper, both of its sources. An input that starts with a
// line "rows" is a composer's database rows, one a line: "C <json>" the
// composer, "B <bubble id> <json>" a bubble (mapped in the order given),
// "K <key> <value>" a row the edit lookups may ask for. Any other input is
// an agent transcript file. After any input: the records are numbered from
// 1 rising by one (the compaction record 0, last), every event comes from
// one of them past the cursor, it is one JSON line that decodes again, and
// mapping from a cursor gives the whole mapping's events from that record on.
// Seeds: fuzz/corpus/cursor_trace (rows and transcripts of the store tests).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/cursor/store/mapping.h"
#include "runtimes/cursor/store/records.h"
#include "runtimes/cursor/store/store.h"

namespace {

namespace cs = wispen::cursorsession;

// The "K" rows of the input, served as the database would.
class CursorFuzzRows : public cs::QueryRower {
 public:
  std::map<std::string, std::string, std::less<>> rows;
  wispen::Result<std::optional<std::string>> QueryValue(std::string_view key) override {
    auto it = rows.find(key);
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

}  // namespace

WISPEN_FUZZ_TARGET(cursor_trace) {
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  cs::TraceRef ref;
  ref.ID = "fuzz-trace";
  ref.Workspace = "/nonexistent/fuzz";
  ref.UpdatedAtUnixMS = 1767225600000;
  std::vector<cs::Record> records;
  if (input.starts_with("rows\n")) {
    ref.Kind = std::string(cs::kGlobalStorage);
    ref.SourcePath = "global:fuzz-trace";
    CursorFuzzRows rower;
    std::optional<cs::ComposerData> composer;
    std::vector<std::pair<std::string, std::string>> bubbles;
    fe::EachLine(input, [&](int64_t, std::string_view text) {
      if (text.size() < 2 || text[1] != ' ') return;
      std::string_view rest = text.substr(2);
      size_t sp = rest.find(' ');
      switch (text[0]) {
        case 'C':
          if (auto c = cs::DecodeComposer(rest)) composer = std::move(*c);
          break;
        case 'B':
          if (sp != std::string_view::npos)
            bubbles.emplace_back(std::string(rest.substr(0, sp)), std::string(rest.substr(sp + 1)));
          break;
        case 'K':
          if (sp != std::string_view::npos)
            rower.rows[std::string(rest.substr(0, sp))] = std::string(rest.substr(sp + 1));
          break;
        default:
          break;
      }
    });
    const std::string model = composer ? composer->modelName.value_or("") : "";
    int64_t next = 1;
    for (const auto& [id, bytes] : bubbles) {
      auto bubble = cs::DecodeBubble(bytes);
      if (!bubble) continue;
      cs::AppendBubbleRecords(&rower, id, *bubble, model, next, records);
    }
    if (composer) {
      if (auto c = cs::CompactionRecord(*composer, ref.UpdatedAtUnixMS)) {
        WISPEN_FUZZ_REQUIRE(c->Order == 0);
        records.push_back(std::move(*c));
      }
    }
  } else {
    ref.Kind = std::string(cs::kAgentTranscript);
    ref.SourcePath = "/nonexistent/agent-transcripts/fuzz-trace.jsonl";
    records = cs::TranscriptRecords(cs::parseTranscriptRecords(input), ref.UpdatedAtUnixMS);
  }
  int64_t numbered = 0;
  for (const auto& r : records) {
    if (r.Order == 0) continue;
    WISPEN_FUZZ_REQUIRE(r.Order == ++numbered);
  }
  std::vector<std::pair<int64_t, std::string>> whole;
  for (int64_t cut : fe::Cuts(numbered)) {
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& m : cs::MapTrace(ref, records, cut, "")) {
      WISPEN_FUZZ_REQUIRE(m.SourceOrder >= 0 && m.SourceOrder <= numbered);
      WISPEN_FUZZ_REQUIRE(m.SourceOrder == 0 || m.SourceOrder > cut);
      fe::CheckMapped(m.Event);
      got.emplace_back(m.SourceOrder, m.Event.event.id);
    }
    if (cut == 0) {
      whole = got;
      continue;
    }
    // The events of the records past the cursor are the whole mapping's.
    std::set<std::string> ids;
    for (const auto& [order, id] : whole) ids.insert(id);
    for (const auto& [order, id] : got) {
      if (order > 0) WISPEN_FUZZ_REQUIRE(ids.count(id) == 1);
    }
  }
  return 0;
}
