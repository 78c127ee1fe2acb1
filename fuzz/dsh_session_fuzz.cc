// The DeepSeek Harness session mapper (a session log's JSON Lines records
// into events). The input is a decompressed log; each line is decoded as the
// store decodes it. After any log: every event comes from one of its lines
// past the cursor, its id is made from its dedupe id, and it is one JSON line
// that decodes again.
// Seeds: fuzz/corpus/dsh_session (session logs of the tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/dsh/store/mapping.h"
#include "runtimes/dsh/store/store.h"

WISPEN_FUZZ_TARGET(dsh_session) {
  namespace ds = wispen::dshsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::vector<ds::Record> records;
  int64_t lines = 0;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    lines = n;
    if (auto r = ds::detail::decodeRecord(text, n)) {
      WISPEN_FUZZ_REQUIRE(r->Line == n && r->Data.is_object());
      records.push_back(std::move(*r));
    }
  });
  ds::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.Dir = "/nonexistent/dsh/sessions/fuzz-session";
  ref.Path = ref.Dir + "/session.jsonl";
  ref.DSHHome = "/nonexistent/dsh";
  fe::CheckEachCut(
      lines, lines, false, [&](int64_t cut) { return ds::MapSession(records, cut, cut > 0, ref); },
      [](const std::string& id) { return ds::dshEventID(id); });
  return 0;
}
