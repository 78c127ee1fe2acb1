// The Claude Code transcript mapper (the session store's JSONL records into
// events). The input is a transcript; each line is decoded as the store
// reads it. After any transcript: every event comes from one of its lines,
// carries its own id as the dedupe id, and is one JSON line that decodes
// again.
// Seeds: fuzz/corpus/claude_transcript (runtimes/claude/store/testdata).
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/claude/store/mapping.h"
#include "runtimes/claude/store/store.h"

WISPEN_FUZZ_TARGET(claude_transcript) {
  namespace cs = wispen::claudesession;
  namespace mo = wispen::morvellanobserve;
  if (size > 65536) return 0;
  std::string_view text = wispen::fuzz::Text(data, size);
  std::vector<cs::Record> records;
  int64_t line = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line;
    if (auto entry = cs::DecodeEntry(text.substr(start, end - start))) {
      records.push_back(cs::Record{line, std::move(*entry)});
    }
    start = end + 1;
  }
  cs::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.Path = "/nonexistent/fuzz-session.jsonl";
  cs::ResponseLedger ledger;
  for (const auto& m : cs::MapSession(records, 0, false, &ledger, ref)) {
    WISPEN_FUZZ_REQUIRE(m.SourceLine >= 1 && m.SourceLine <= line);
    WISPEN_FUZZ_REQUIRE(m.DedupID == m.Event.event.id);
    std::string out = mo::MarshalEvent(m.Event);
    WISPEN_FUZZ_REQUIRE(out.find('\n') == std::string::npos);
    WISPEN_FUZZ_REQUIRE(mo::UnmarshalEvent(out).has_value());
  }
  return 0;
}
