// The Zed thread mapper: a thread blob decoded as the store decodes it (a
// first line "zstd" or "json" gives the rest as a blob of that data type,
// decompressed under a cap; anything else is thread JSON), then the thread
// into events. Only the blob is fuzzed, not the database file. After any
// thread: every event is one JSON line that decodes again, and mapping from
// a message on gives exactly the whole mapping's events of the messages
// from there, in the same order and with the same ids.
// Seeds: fuzz/corpus/zed_thread (threads of the store tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/zed/store/mapping.h"
#include "runtimes/zed/store/store.h"

WISPEN_FUZZ_TARGET(zed_thread) {
  namespace zd = wispen::zedsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  std::string text(input);
  for (std::string_view type : {"zstd", "json"}) {
    if (input.size() > type.size() && input.starts_with(type) && input[type.size()] == '\n') {
      auto blob = zd::detail::decodeBlob(type, input.substr(type.size() + 1), 1 << 20);
      if (!blob) return 0;
      WISPEN_FUZZ_REQUIRE(blob->size() <= (1u << 20));
      text = std::move(*blob);
    }
  }
  zd::Thread thread;
  thread.ID = "fuzz-thread";
  thread.Title = "fuzz";
  thread.UpdatedAt = "2026-01-01T00:00:00Z";
  thread.ModTimeUnixMS = 1767225600000;
  thread.WorkingDirectory = "/nonexistent/fuzz";
  if (!zd::detail::decodeThread(text, thread)) return 0;
  WISPEN_FUZZ_REQUIRE(thread.MessageHashes.size() == thread.Messages.size());
  const auto whole = zd::MapSession(0, false, thread);
  for (const auto& m : whole) {
    WISPEN_FUZZ_REQUIRE(m.MessageIndex >= -1 &&
                        m.MessageIndex < static_cast<int64_t>(thread.Messages.size()));
    fe::CheckMapped(m.Event);
  }
  const int64_t from = static_cast<int64_t>(thread.Messages.size()) / 2;
  std::vector<std::string> want;
  for (const auto& m : whole) {
    if (m.MessageIndex >= from) want.push_back(m.Event.event.id);
  }
  std::vector<std::string> got;
  for (const auto& m : zd::MapSession(from, true, thread)) {
    WISPEN_FUZZ_REQUIRE(m.MessageIndex >= from);
    got.push_back(m.Event.event.id);
  }
  WISPEN_FUZZ_REQUIRE(got == want);
  return 0;
}
