// The mapper's working state, shared by mapping.cc (session, prompt,
// assistant and error events) and tools.cc (tool calls, results and
// attachments). Private to this package.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/prime/store/mapping.h"
#include "lib/json/value.h"

namespace wispen::primesession {

using TimePoint = std::chrono::system_clock::time_point;

// One tool call, remembered by its id.
struct ToolCallState {
  std::string ID;
  std::string Name;
  json::Value Args = json::Value::Object();
  TimePoint Timestamp{};
};

// The field readers are sessionsync's (TrimmedText, FirstTrimmedText,
// ObjectMember, LowerTrimmed). The content texts: a non-blank string, or an
// array's non-blank strings (as they are) and its objects' trimmed
// non-blank "text".
std::vector<std::string> texts(const json::Value* v);
std::string joined(const std::vector<std::string>& parts);

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t after_line, bool started, std::string parent_session);

  void Start();
  void Consume(const Entry& entry);
  void ConsumeMessage(const json::Value& msg, int64_t line, TimePoint record_time, bool fresh);
  void ConsumeAssistant(const json::Value& msg, int64_t line, TimePoint time, bool fresh);

  // ---- Builders ----
  TimePoint RefTime() const;
  // The first of the chain that is present and not null, converted; the
  // fallback when there is none.
  TimePoint Resolve(const json::Value* first, TimePoint fallback) const;
  morvellanobserve::Event Base(TimePoint time, std::string action, std::string category,
                               std::string severity, std::string message) const;
  void Append(int64_t line, std::string_view part, morvellanobserve::Event e);
  // raw "prime": the members, then "source_path" and "parent_session" when set.
  void RawPrime(morvellanobserve::Event& e,
                std::vector<std::pair<std::string, json::Value>> members) const;

  // ---- Tool events (tools.cc) ----
  void RegisterToolCall(const json::Value& part, int64_t line, size_t position, TimePoint time,
                        bool fresh);
  void applyToolCall(morvellanobserve::Event& e, const ToolCallState& call) const;
  void emitToolResult(int64_t line, TimePoint time, const std::string& call_id,
                      const json::Value& msg);

  const SessionRef ref_;
  const int64_t after_line_;
  const bool started_;
  const std::string parent_session_;
  std::string session_id_, cwd_, model_, repo_url_, branch_;
  std::map<std::string, ToolCallState> tool_calls_;
  std::vector<MappedEvent>* out_ = nullptr;
};

}  // namespace wispen::primesession
