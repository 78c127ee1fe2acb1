// Mapping of one GitHub Copilot CLI event log to normalised events: session
// start, resume and model changes, prompts and hand-over markers, reasoning
// and replies, tool calls and their classified results, and the token usage
// and cost each reply and shutdown adds. The whole log is replayed from line
// 1 on every pass: records at or before the cursor only rebuild the context
// (identity, model, remembered tool calls, usage already counted), records
// after it give events. Ids come from the log's path, the session id, the
// record's line and the event's part, so a record mapped twice gives the
// same ids. Pure: no file access, no clock beyond the event constructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionsync/fields.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/copilot/store/store.h"

namespace wispen::copilotsession {

// One event ready for the sink.
struct MappedEvent {
  std::string DedupID;     // the identity key the event id is made from
  int64_t SourceLine = 0;  // the line of the record that produced it
  morvellanobserve::Event Event;
};

// The mapping state of one log, fed one record at a time in file order. It
// holds the context the later records need, never the records themselves.
class Mapper {
 public:
  // Records at or before `start_line` rebuild context only; a
  // "session.start" after it gives "session.started" unless `started`.
  Mapper(const SessionRef& ref, int64_t start_line, bool started);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  // Takes in one record and appends the events it gives to `out`.
  void Consume(const Record& rec, std::vector<MappedEvent>* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every event of `records` past `start_line`, in the order produced. Never
// fails: records it cannot use give nothing.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t start_line,
                                    bool started, const SessionRef& ref);

// The name-based (version 5) UUID of an identity key in this collector's
// namespace 91356c20-2f43-4fb8-a78e-b259152c7109.
std::string copilotEventID(std::string_view key);

namespace detail {
// The value readers every Copilot event uses. `obj` may be null or not an
// object, which reads as an empty object.
inline std::string textValue(const json::Value* v) {
  return sessionsync::ValueText(v, sessionsync::MemberText::kAsIs);
}
inline std::string firstString(const json::Value* obj,
                               std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstValueText(obj, keys, sessionsync::MemberText::kAsIs);
}
inline std::string firstStringRaw(const json::Value* obj,
                                  std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstRawValueText(obj, keys, sessionsync::MemberText::kAsIs);
}
int64_t timestampMS(const json::Value* v, int64_t fallback);
// A result object as indented JSON with sorted keys; "" for none or {}.
std::string stringifyOutput(const json::Value* result);
}  // namespace detail

}  // namespace wispen::copilotsession
