// Mapping of one Cursor trace's records to normalised events with stable
// version-5 ids: prompts (and the handoff link a continued session's first
// prompt carries), agent replies and reasoning, tool calls, classified tool
// results with their command, file and diff fields, errors and compactions.
// Pure and never failing; other harnesses that share Cursor's transcript
// format map through it under their own identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/cursor/store/records.h"
#include "runtimes/cursor/store/store.h"

namespace wispen::cursorsession {

// What differs between the harnesses that share this mapping.
struct HarnessIdentity {
  std::string Name;         // harness.name
  std::string DisplayName;  // first word of every message
  std::string RawKey;       // the raw attributes' key; session-error type prefix
  std::function<std::string(std::string_view key)> EventIDFunc;
};

struct MappedEvent {
  int64_t SourceOrder = 0;
  morvellanobserve::Event Event;
  // The record's NativeID on a compaction event, else empty.
  std::string CompactionID;
};

// The version-5 UUID of `key` under 50731564-c690-440f-914a-423177e1829c.
std::string cursorEventID(std::string_view key);
// Cursor's identity: "cursor", "Cursor", "cursor", cursorEventID.
const HarnessIdentity& cursorIdentity();

// The events of the records past `last_order` (compaction records: those
// whose NativeID differs from `compaction_id`), each record's main event
// before its handoff event.
std::vector<MappedEvent> MapTraceAs(const HarnessIdentity& identity, const TraceRef& ref,
                                    const std::vector<Record>& records, int64_t last_order,
                                    std::string_view compaction_id);
std::vector<MappedEvent> MapTrace(const TraceRef& ref, const std::vector<Record>& records,
                                  int64_t last_order, std::string_view compaction_id);

namespace detail {
struct ToolClass {
  std::string action;
  std::string category;
  std::string suffix;
};
ToolClass classifyTool(std::string_view name, const Record& record);
std::string pathFromArgs(const std::optional<json::Value>& args);
std::string commandFromArgs(const std::optional<json::Value>& args);
std::string fileOperation(std::string_view name);
std::string fileLanguage(std::string_view path);
// The unified diff of old_string/new_string; empty unless both are text.
std::string diffFromArgs(const std::optional<json::Value>& args);
}  // namespace detail

}  // namespace wispen::cursorsession
