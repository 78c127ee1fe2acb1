// The Codex rollout mapper (the session store's JSONL records into events).
// The input is a rollout; each line is decoded as the store reads it. After
// any rollout: every event comes from one of its lines, carries its own id
// as the dedupe id, and is one JSON line that decodes again.
// Seeds: fuzz/corpus/codex_rollout (runtimes/codex/store/testdata).
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/codex/store/mapping.h"
#include "runtimes/codex/store/store.h"

WISPEN_FUZZ_TARGET(codex_rollout) {
  namespace cx = wispen::codexsession;
  namespace mo = wispen::morvellanobserve;
  if (size > 65536) return 0;
  std::string_view text = wispen::fuzz::Text(data, size);
  std::vector<cx::Record> records;
  int64_t line = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line;
    if (auto entry = cx::DecodeEntry(text.substr(start, end - start))) {
      records.push_back(cx::Record{line, std::move(*entry)});
    }
    start = end + 1;
  }
  cx::SessionRef ref;
  ref.ID = "fuzz-rollout";
  ref.Path = "/nonexistent/rollout-fuzz.jsonl";
  for (const auto& m : cx::MapSession(records, 0, false, ref)) {
    WISPEN_FUZZ_REQUIRE(m.SourceLine >= 1 && m.SourceLine <= line);
    WISPEN_FUZZ_REQUIRE(m.DedupID == m.Event.event.id);
    std::string out = mo::MarshalEvent(m.Event);
    WISPEN_FUZZ_REQUIRE(out.find('\n') == std::string::npos);
    WISPEN_FUZZ_REQUIRE(mo::UnmarshalEvent(out).has_value());
  }
  return 0;
}
