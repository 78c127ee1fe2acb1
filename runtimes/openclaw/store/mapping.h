// OpenClaw records as events: the shared event base, messages, reasoning,
// usage, context and errors, and the classified tool events, each with a
// deterministic id from the session's profile, id, the record's order and
// native id and the event's suffix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/openclaw/store/records.h"
#include "runtimes/openclaw/store/store.h"

namespace wispen::openclawsession {

inline constexpr crypto::UuidBytes kEventNamespace = {0xb2, 0x10, 0x5c, 0xde, 0x15, 0x31,
                                                      0x42, 0x8f, 0x94, 0x4c, 0x70, 0xa4,
                                                      0xe1, 0x0f, 0xc8, 0x42};

// The version-5 UUID of an event key under kEventNamespace.
std::string openClawEventID(std::string_view key);

struct MappedEvent {
  std::string DedupID;  // "profile:id:order:native:suffix"
  int64_t SourceOrder = 0;
  morvellanobserve::Event Event;
};

// Maps the records of one session file above `last_order`, in order.
class Mapper {
 public:
  Mapper(TraceRef ref, int64_t last_order) : ref_(std::move(ref)), last_order_(last_order) {}
  void Consume(const Record& r);
  std::vector<MappedEvent>& Events() { return events_; }
  // The events mapped so far, handed over; the mapper keeps none.
  std::vector<MappedEvent> Take() { return std::exchange(events_, {}); }

 private:
  morvellanobserve::Event Base(std::string action, std::string category, std::string severity,
                               std::string message, const Record& r) const;
  void Append(std::string_view suffix, const Record& r, morvellanobserve::Event e);
  void ToolCall(const Record& r);
  void ToolResult(const Record& r);

  TraceRef ref_;
  int64_t last_order_;
  std::vector<MappedEvent> events_;
};

namespace detail {
struct ToolClass {
  std::string action, category, severity, message;
};
ToolClass classifyTool(std::string_view name, std::string_view status);
// (server, tool), both empty for a name that is no MCP name.
std::pair<std::string, std::string> openClawMCPServerTool(std::string_view name);
bool toolNameHasToken(std::string_view lower_name, std::string_view word);
std::string outputString(const std::optional<json::Value>& output);
std::optional<int64_t> exitCode(const std::optional<json::Value>& output);
std::string diffText(std::string_view name, const Record& r);
}  // namespace detail

}  // namespace wispen::openclawsession
