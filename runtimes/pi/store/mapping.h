// Mapping of one Pi session file to normalised events: the session start,
// model changes, compactions, prompts and hand-over markers, reasoning and
// replies with their token usage, errors, and (tools.cc) tool calls and
// results, the shell commands a person ran inside Pi and loaded skills.
// Every entry rebuilds the context (session id, folder, model, tool calls);
// only entries past the cursor give events. Ids come from the session id,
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
#include "runtimes/pi/store/store.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::pisession {

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceLine = 0;  // the entry's line; 0 for the session start
  std::string DedupID;     // the identity key the event id is made from
  morvellanobserve::Event Event;
};

// The mapping state of one file, fed one entry at a time in file order.
class Mapper {
 public:
  // Entries at or below `after_line` rebuild context only. Unless `started`,
  // Start gives the session start event. Events carry the harness of
  // `runtime` (Pi or a flavour of it, whose files are Pi's) and messages
  // that start with its display name.
  Mapper(const SessionRef& ref, int64_t after_line, bool started,
         runtimes::catalog::Runtime runtime = runtimes::catalog::Runtime::kPi);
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
std::vector<MappedEvent> MapSession(
    const SessionRef& ref, const std::vector<Entry>& entries, int64_t after_line, bool started,
    runtimes::catalog::Runtime runtime = runtimes::catalog::Runtime::kPi);

// The name-based (version 5) UUID of a key in this collector's namespace
// 30a5e55d-8e20-4924-9f81-15b7592a4f0d.
std::string piEventID(std::string_view key);

}  // namespace wispen::pisession
