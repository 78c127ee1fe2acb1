// Mapping of one Cline trace's normalised records to events: the session
// start, prompts and hand-over markers, agent messages and reasoning, tool
// calls and classified tool results. Identifiers depend only on the trace's
// kind and id and the record's order, so reading a trace again gives the same
// identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/cline/store/records.h"

namespace wispen::clinesession {

struct MappedEvent {
  int64_t SourceOrder = 0;  // the record's order; 0 for "session.started"
  morvellanobserve::Event Event;
};

// Maps the records above `last_order`; "session.started" comes first when
// `started` is false. Never fails.
std::vector<MappedEvent> MapTrace(const std::vector<Record>& records, int64_t last_order,
                                  bool started, const TraceRef& ref);

// The 40 hexadecimal digits of SHA-1("cline:KIND:ID:ORDER:PART").
std::string deterministicEventID(const TraceRef& ref, int64_t order, std::string_view part);

namespace detail {
struct ToolClass {
  std::string action;
  std::string category;
  std::string severity;
  std::string message;
};
ToolClass classifyTool(std::string_view name, std::string_view status);
bool toolNameHasToken(std::string_view name, std::string_view token);
std::string clineFileOperation(std::string_view name);
std::string clineWorkspacePath(std::string_view path, std::string_view directory);
bool isRootedPath(std::string_view path);
std::string fileLanguage(std::string_view path);
}  // namespace detail

}  // namespace wispen::clinesession
