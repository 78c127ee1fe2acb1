// Mapping of one DeepSeek Harness session log to normalised events: session
// start, prompts and hand-over markers, assistant replies and reasoning, token
// usage, turns that ended in an error, and tool calls with their classified
// results (tools.cc). Every record rebuilds the context (session id, folder,
// model, remembered tool calls); only records past the cursor give events,
// and in a forked session the history inherited up to its seed record gives
// none. Ids come from the log's path, the session id, the record's line and
// the event's part, so mapping a record again gives the same ids. Pure: no
// file access, no clock beyond the event constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/dsh/store/store.h"

namespace wispen::dshsession {

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceLine = 0;  // the line of the record it came from
  std::string DedupID;     // the identity key the event id is made from
  morvellanobserve::Event Event;
};

// The mapping state of one log, fed one record at a time in file order.
class Mapper {
 public:
  // Records at or before `cursor_line` rebuild context only, as do records
  // at or before `seed_cut` except the session header; a header past the
  // cursor gives "session.started" unless `started`.
  Mapper(const SessionRef& ref, int64_t cursor_line, bool started, int64_t seed_cut);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  // Takes in one record and appends the events it gives to `out`.
  void Consume(const Record& rec, std::vector<MappedEvent>* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True for a "session/end-seed" record whose "inherited" reads true: the
// records up to it were copied from the parent session.
bool IsInheritedSeed(const Record& rec);
// The line of the last inherited seed record; 0 when there is none.
int64_t InheritedSeedCut(const std::vector<Record>& records);

// Every event of `records` past `cursor_line`, in record order. Never fails.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t cursor_line,
                                    bool started, const SessionRef& ref);

// The name-based (version 5) UUID of a key in this collector's namespace
// 4d736821-18a5-4e6f-990a-df8233521c0d.
std::string dshEventID(std::string_view key);

// The tool taxonomy. Kinds: 0 another known tool, 1 reads files, 2 creates
// files, 3 modifies files, 4 runs a command.
struct ToolKind {
  int kind = 0;
  bool known = false;
};
ToolKind dshEffectiveToolKind(std::string_view name, const json::Value& arguments);
// "tool.invoked", "file.read", "file.modified", "command.executed"; "" for an
// unknown name.
std::string dshToolAction(std::string_view name, const json::Value& arguments);
// "read", "create", "modify" or "".
std::string dshFileOperation(std::string_view name, const json::Value& arguments);
// The exit code after the last "[exit code:" of a result text.
std::optional<int64_t> dshExitCode(std::string_view text);
// The number of names in the taxonomy (63).
size_t dshTaxonomySize();

}  // namespace wispen::dshsession
