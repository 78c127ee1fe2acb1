// The Warp conversation mapper: task blobs (the agent_tasks rows' protobuf
// bytes) decoded as the store decodes them, then the conversation into
// events. Only the blobs are fuzzed, not the database file. The input is
// the conversation's task blobs one after another, each ending at the bytes
// "\0TSK" (the last at the input's end). After any blobs: the conversation
// maps to the same ids every time, every event is one JSON line that
// decodes again, and the events of a conversation still being written are
// among those it gives once settled.
// Seeds: fuzz/corpus/warp_tasks (blobs of the store tests).
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/warp/store/mapping.h"
#include "runtimes/warp/store/store.h"
#include "runtimes/warp/store/task.h"

namespace {

std::vector<std::string> WarpIDs(const std::vector<wispen::warpsession::MappedEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& m : events) ids.push_back(m.Event.event.id);
  return ids;
}

}  // namespace

WISPEN_FUZZ_TARGET(warp_tasks) {
  namespace wp = wispen::warpsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  static constexpr std::string_view kEnd("\0TSK", 4);
  wp::Conversation conv;
  conv.Ref.ID = "fuzz-conversation";
  conv.Ref.DBPath = "/nonexistent/warp.sqlite";
  conv.Ref.ModTimeUnixMS = 1767225600000;
  conv.Ref.WorkingDirectory = "/nonexistent/fuzz";
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find(kEnd, at);
    if (end == std::string_view::npos) end = input.size();
    wp::Task task;
    // A task whose own fields are malformed is dropped, as the store does.
    if (wp::DecodeTask(input.substr(at, end - at), task)) conv.Tasks.push_back(std::move(task));
    at = end + kEnd.size();
  }
  conv.Ref.Tasks = static_cast<int64_t>(conv.Tasks.size());
  const auto modified = wp::TimePoint(std::chrono::milliseconds(conv.Ref.ModTimeUnixMS));
  const auto settled = wp::MapSession(modified + std::chrono::hours(1), conv);
  for (const auto& m : settled) fe::CheckMapped(m.Event);
  const std::vector<std::string> ids = WarpIDs(settled);
  WISPEN_FUZZ_REQUIRE(WarpIDs(wp::MapSession(modified + std::chrono::hours(1), conv)) == ids);
  const std::set<std::string> known(ids.begin(), ids.end());
  for (const auto& m : wp::MapSession(modified, conv)) {
    fe::CheckMapped(m.Event);
    WISPEN_FUZZ_REQUIRE(known.count(m.Event.event.id) == 1);
  }
  return 0;
}
