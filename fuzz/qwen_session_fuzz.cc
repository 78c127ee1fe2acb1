// The Qwen Code chat mapper (a chat file's JSON Lines entries into events).
// The input is a session file; each line is read as the store reads it (a
// JSON object, blank and malformed lines skipped). After any file: every event comes from the
// session start or one of its lines, carries its dedupe id's event id, and
// is one JSON line that decodes again; mapping from a cursor gives no event
// at or below the cursor.
// Seeds: fuzz/corpus/qwen_session (runtimes/qwen/testdata chats).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/qwen/store/mapping.h"
#include "runtimes/qwen/store/store.h"

WISPEN_FUZZ_TARGET(qwen_session) {
  namespace ps = wispen::qwensession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  int64_t lines = 0;
  std::vector<ps::Entry> entries =
      fe::ObjectEntries<ps::Entry>(wispen::fuzz::Text(data, size), &lines);
  ps::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.Path = "/nonexistent/sessions/fuzz.jsonl";
  ref.Workspace = "/nonexistent/fuzz";
  fe::CheckEachCut(
      lines, lines, true, [&](int64_t cut) { return ps::MapSession(ref, entries, cut, cut > 0); },
      [](const std::string& id) { return ps::qwenEventID(id); });
  return 0;
}
