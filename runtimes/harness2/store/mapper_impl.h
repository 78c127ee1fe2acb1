// The mapper's working state, shared by mapping.cc (the common events),
// codex.cc and opencode.cc. Private to this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/harness2/store/mapping.h"
#include "lib/json/value.h"

namespace wispen::harness2session {

// Running token totals of a Codex stream.
struct CodexUsage {
  int64_t input = 0, cached = 0, output = 0, reasoning = 0;
};

struct Mapper::Impl {
  Impl(const TrajectoryRef& ref, int64_t cursor_line, bool started, std::string session_id);

  void Consume(const Line& line);

  // ---- Common (mapping.cc) ----
  morvellanobserve::Event base(int64_t line, int64_t ts_ms, std::string action,
                               std::string category, std::string severity, std::string fidelity,
                               std::string summary) const;
  json::Value contextRaw(int64_t line) const;
  void append(int64_t line, std::string_view part, morvellanobserve::Event e);
  void emitStarted(int64_t line, int64_t ts_ms, std::string fidelity);
  void emitText(int64_t line, int64_t ts_ms, std::string_view action, std::string_view key,
                std::string_view text);
  void emitError(int64_t line, int64_t ts_ms, std::string severity, std::string_view type,
                 std::string_view message);
  void emitUsage(int64_t line, int64_t ts_ms,
                 const std::optional<morvellanobserve::GenAIUsageInfo>& usage);
  // The tool-call block: operation execute_tool, the tool's name and call.
  static void toolCall(morvellanobserve::Event& e, const std::string& name,
                       const std::string& call_id, const json::Value* arguments,
                       const json::Value* result);
  bool isNew(int64_t line) const { return line > cursor_; }

  // ---- Codex (codex.cc) ----
  void mapCodexLine(const Line& line);
  void emitCodexItem(int64_t line, const json::Value* item);
  void emitCodexCommand(int64_t line, const json::Value* item, const std::string& id);
  void emitCodexFileChange(int64_t line, const json::Value* item, const std::string& id);
  void emitCodexMCP(int64_t line, const json::Value* item, const std::string& id);
  void emitCodexCollab(int64_t line, const json::Value* item, const std::string& id);

  // ---- OpenCode (opencode.cc) ----
  void mapOpenCodeLine(const Line& line);
  void emitOpenCodeTool(int64_t line, const json::Value* part, int64_t ts_ms);

  const TrajectoryRef ref_;
  const int64_t cursor_;
  const bool started_;
  const std::string session_id_;
  const std::string executor_;
  CodexUsage codex_totals_;
  bool opencode_first_seen_ = false;
  std::vector<MappedEvent>* out_ = nullptr;
};

// The member when it is an object; else null.
const json::Value* objectMember(const json::Value* obj, std::string_view key);

}  // namespace wispen::harness2session
