#include "internal/livecoverage/livecoverage.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/runtimelog/logscan/logscan.h"

namespace wispen::livecoverage {

namespace {

constexpr int64_t kSlackMs = 2000;

bool HookAction(std::string_view action) {
  static constexpr std::array<std::string_view, 11> kActions = {
      "file.read",        "file.modified",    "file.created",     "tool.invoked",
      "tool.completed",   "tool.failed",      "command.executed", "mcp.tool_invoked",
      "prompt.submitted", "session.started",  "session.handoff"};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool LiveCoverage::Suppresses(std::string_view session_id, std::string_view action,
                              int64_t event_ms) const {
  if (!From) return false;
  auto it = From->find(std::string(session_id));
  if (it == From->end()) return false;
  if (event_ms == 0) return false;
  if (event_ms < Millis(it->second) - kSlackMs) return false;
  return HookAction(action);
}

bool LiveCoverage::RecordedPrompt(std::string_view session_id, std::string_view hash) const {
  if (hash.empty() || !Prompts) return false;
  auto it = Prompts->find(std::string(session_id));
  return it != Prompts->end() && it->second.count(std::string(hash)) > 0;
}

LiveCoverage HookCoverage(const std::string& log_path, std::string_view word,
                          const std::vector<std::string>& names) {
  runtimelog::logscan::HookCoverageResult scan = runtimelog::logscan::HookCoverage(log_path, word, names);
  LiveCoverage out;
  if (scan.From) {
    out.From.emplace();
    for (const auto& [id, at] : *scan.From) out.From->emplace(id, at.ToTimePoint());
  }
  out.Prompts = std::move(scan.Prompts);
  return out;
}

LiveCoverage HookCoverageOf(const std::string& log_path, runtimes::catalog::Runtime runtime) {
  const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(runtime);
  std::vector<std::string> names{std::string(d.harness)};
  std::string_view word;
  runtimes::catalog::ForEachName(d.platforms, [&](std::string_view p) {
    names.emplace_back(p);
    if (word.empty() || p.size() < word.size()) word = p;
  });
  return HookCoverage(log_path, word, names);
}

}  // namespace wispen::livecoverage
