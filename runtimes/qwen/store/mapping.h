// Mapping of one Qwen Code chat file to normalised events: the session
// start, the user's prompts, the model's replies and reasoning, its tool
// calls and their results (joined by the model's call id, the id Qwen Code's
// hooks carry as tool_call_id) and the token usage of each model response.
// Records rebuild the context (session, folder, model, calls) from line 1;
// only records past the cursor give events. Ids come from the session id,
// the file's path as listed, the line and the event's part, so mapping a
// file again gives the same ids. Pure: no file access; the clock only for a
// record whose time cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/qwen/store/store.h"

namespace wispen::qwensession {

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceLine = 0;   // the record's line; 0 for the session start
  int64_t TimestampMS = 0;  // the event's time, ms since the epoch
  std::string DedupID;      // the identity key the event id is made from
  morvellanobserve::Event Event;
};

// The mapping state of one file, fed one record at a time in file order.
class Mapper {
 public:
  // Records at or below `after_line` rebuild context only. Unless
  // `started`, the first record gives the session start event too, at its
  // time.
  Mapper(const SessionRef& ref, int64_t after_line, bool started);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  void Consume(const Entry& entry, std::vector<MappedEvent>* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Every event of `entries` past `after_line`, in production order.
std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Entry>& entries,
                                    int64_t after_line, bool started);

// The name-based (version 5) UUID of a key in this collector's namespace
// 6f0c2a4e-51d3-4b8e-9a27-3c5e8d1f4b60.
std::string qwenEventID(std::string_view key);

}  // namespace wispen::qwensession
