// Mapping of one Prime Agent file to normalised events: the session start,
// refinement and model-change context, compactions, custom messages,
// prompts and hand-over markers, reasoning and replies, errors, and
// (tools.cc) tool calls, their results and the context attachments of a
// result. Every entry rebuilds the context (session id, folder, model,
// repository, tool calls); only entries past the cursor give events. Ids
// are version-5 UUIDs of "session:path:line:part", so mapping a file again
// gives the same ids. Pure: no file access; the clock only for a record
// whose time cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/prime/store/store.h"

namespace wispen::primesession {

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceLine = 0;  // the entry's line; 0 for the session start
  std::string DedupID;     // the key the event id is made from
  morvellanobserve::Event Event;
};

// The mapping state of one file, fed one entry at a time in file order.
class Mapper {
 public:
  // Entries at or below `after_line` rebuild context only. Unless `started`,
  // Start gives the session start event. `parent_session` (may be empty)
  // goes into the raw attributes.
  Mapper(const SessionRef& ref, int64_t after_line, bool started, std::string parent_session);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  // The events due before any entry (the session start).
  void Start(std::vector<MappedEvent>* out);
  void Consume(const Entry& entry, std::vector<MappedEvent>* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Every event of `entries` past `after_line`, in production order. Never
// fails.
std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Entry>& entries,
                                    int64_t after_line, bool started,
                                    const std::string& parent_session);

// The version-5 UUID of a key in this collector's namespace
// 8f893712-bb46-46ce-b5e2-1796ed3cab11.
std::string primeEventID(std::string_view key);

}  // namespace wispen::primesession
