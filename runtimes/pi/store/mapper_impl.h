// The mapper's working state, shared by mapping.cc (session, prompt,
// assistant, usage and error events) and tools.cc (tool calls and results,
// shell executions and skill loads). Private to this package.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/pi/store/mapping.h"
#include "lib/json/value.h"

namespace wispen::pisession {

using TimePoint = std::chrono::system_clock::time_point;

// One tool call, remembered by its id.
struct ToolCallState {
  std::string ID;
  std::string Name;
  json::Value Args = json::Value::Object();
  std::optional<TimePoint> Timestamp;
};

// The field readers: a text is a JSON string trimmed, else empty; a missing
// or non-object member reads as an empty object.
std::string text(const json::Value* obj, std::string_view key);
std::string firstText(const json::Value* obj, std::initializer_list<std::string_view> keys);
const json::Value* object(const json::Value* obj, std::string_view key);
// The first member among `keys` that is present and not null.
const json::Value* firstPresent(const json::Value* obj,
                                std::initializer_list<std::string_view> keys);
std::vector<std::string> texts(const json::Value* v);
std::string extractTextContent(const json::Value* v);
std::string lower(std::string_view s);
bool isToolCallType(std::string_view type);
bool isToolResultType(std::string_view type);

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t after_line, bool started,
       runtimes::catalog::Runtime runtime);

  void Start();
  void Consume(const Entry& entry);
  void ConsumeMessage(const json::Value& msg, int64_t line, TimePoint record_time, bool fresh);
  void ConsumeAssistant(const json::Value& msg, int64_t line, TimePoint time, bool fresh);

  // ---- Builders ----
  TimePoint RefTime() const;
  // An event of the session; `message` follows the runtime's display name
  // ("session started" reads "Pi session started").
  TimePoint timestampValue(const json::Value* v) const;
  morvellanobserve::Event Base(TimePoint time, std::string action, std::string category,
                               std::string severity, std::string message) const;
  void Append(int64_t line, std::string_view part, morvellanobserve::Event e);
  void RawPi(morvellanobserve::Event& e, std::vector<std::pair<std::string, json::Value>> members,
             bool always_path = false) const;

  // ---- Events (mapping.cc) ----
  void EmitError(const json::Value& obj, int64_t line, TimePoint time);

  // ---- Tool events (tools.cc) ----
  ToolCallState toolCallFrom(int64_t line, int64_t part, const json::Value& obj,
                             std::optional<TimePoint> time) const;
  void applyToolCall(morvellanobserve::Event& e, const ToolCallState& call) const;
  void EmitToolCall(int64_t line, std::string_view part, const ToolCallState& call,
                    TimePoint time);
  void emitToolResult(int64_t line, TimePoint time, const std::string& call_id,
                      const json::Value& obj, std::string_view part);
  void emitBashExecution(int64_t line, TimePoint time, const json::Value& msg);
  void consumeCustom(int64_t line, const json::Value& rec, TimePoint time, bool fresh);

  const SessionRef ref_;
  const int64_t after_line_;
  const bool started_;
  const std::string_view harness_, display_name_;
  std::string session_id_, cwd_, model_, repo_url_, branch_;
  std::map<std::string, ToolCallState> tool_calls_;
  std::vector<MappedEvent>* out_ = nullptr;
};

}  // namespace wispen::pisession
