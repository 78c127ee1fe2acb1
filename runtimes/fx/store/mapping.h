// Mapping of the decoded frames of one fx session to normalised events:
// session start and context changes, prompts and hand-over markers, tool
// calls with their outcomes (files, shell commands, MCP tools), agent
// messages, compaction and token usage. Every frame rebuilds the context
// (working directory, model, usage and token totals, turn count); only
// frames past the cursor give events. Ids come from the session id, the log
// generation, the frame's seq and the event's part, so mapping a log again
// gives the same ids. Pure: no file access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/fx/store/events.h"

namespace wispen::fxsession {

// One event ready for the sink.
struct MappedEvent {
  std::string DedupID;  // "session:generation:seq:part"
  uint64_t SourceSeq = 0;
  morvellanobserve::Event Event;
};

namespace detail {
class Mapper;
}

// The mapping of one session fed a frame at a time, in log order: each
// frame updates the context and yields its own events (none for a frame at
// or below `last_seq`), so a session can be mapped while it is read.
class FrameMapper {
 public:
  FrameMapper(const SessionRef& ref, uint64_t last_seq, bool started);
  ~FrameMapper();
  FrameMapper(const FrameMapper&) = delete;
  FrameMapper& operator=(const FrameMapper&) = delete;

  // The events of frame `f`, in production order.
  std::vector<MappedEvent> Map(const Event& f);

 private:
  std::unique_ptr<detail::Mapper> m_;
};

// Every event of the frames past `last_seq`, in production order; no
// session start when `started`. Never fails.
std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Event>& frames,
                                    uint64_t last_seq, bool started);

// The name-based (version 5) UUID of a key in this collector's namespace
// 3a7c1f4b-5a2c-8e6d-0d3f-619b2a8c5e14.
std::string fxEventID(std::string_view key);

// The unified diff of a committed change: " ", "+", "-" or "# " and the
// text per line, "..." for an elision, each line ending in a line feed.
std::string unifiedDiff(const CommittedFile& change);
// The extension of the path's last element (after "/" or "\"), or "".
std::string pathLanguage(std::string_view path);

}  // namespace wispen::fxsession
