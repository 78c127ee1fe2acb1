// The mapper's working state, shared by mapping.cc (session, prompt,
// assistant, usage and turn events) and tools.cc (tool calls and results).
// Private to this package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/dsh/store/mapping.h"
#include "lib/json/value.h"

namespace wispen::dshsession {

// One tool call, remembered by its id.
struct ToolCall {
  std::string ID;
  std::string Name;
  json::Value Arguments = json::Value::Object();
  int64_t Line = 0;
};

// The call a call record names.
ToolCall parseToolCall(const Record& rec);

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t cursor_line, bool started, int64_t seed_cut);

  void Consume(const Record& rec, std::vector<MappedEvent>* out);
  void ConsumeContext(const Record& rec);

  // ---- Builders ----
  std::string SessionID() const;
  morvellanobserve::Event Base(std::string action, std::string category, std::string severity,
                               std::string message) const;
  void Append(morvellanobserve::Event e, std::string_view part);
  json::Value RawDsh(std::vector<std::pair<std::string, json::Value>> extra = {}) const;
  void SetRaw(morvellanobserve::Event& e,
              std::vector<std::pair<std::string, json::Value>> extra = {}) const;

  // ---- Events (mapping.cc) ----
  void EmitSessionStarted();
  void EmitPrompt();
  void EmitAssistant();
  void EmitUsage(const json::Value* usage_source, std::string message, std::string model,
                 std::string_view token_source);
  void EmitTurnEnd();

  // ---- Tool events (tools.cc) ----
  void EmitToolCall();
  void EmitToolResult();

  const SessionRef ref_;
  const int64_t cursor_;
  const bool started_;
  const int64_t seed_cut_;
  SessionMeta meta_;
  std::string model_;
  std::map<std::string, ToolCall> calls_;
  int64_t last_time_ = 0;
  const Record* rec_ = nullptr;
  mutable std::optional<json::Value> rec_line_;  // the record's whole line, decoded once
  std::vector<MappedEvent>* out_ = nullptr;
};

}  // namespace wispen::dshsession
