#include "internal/livecoverage/livecoverage.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::livecoverage {

namespace {

constexpr int64_t kSlackMs = 2000;
constexpr size_t kMaxLine = 1 << 20;

bool HookAction(std::string_view action) {
  static constexpr std::array<std::string_view, 10> kActions = {
      "file.read",        "file.modified", "tool.invoked",     "tool.completed",
      "tool.failed",      "command.executed", "mcp.tool_invoked", "prompt.submitted",
      "session.started",  "session.handoff"};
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
  std::map<std::string, std::chrono::system_clock::time_point> from;
  std::map<std::string, std::set<std::string>> prompts;
  std::vector<std::string> paths{log_path};
  for (int i = 1; i <= 5; ++i) paths.push_back(log_path + "." + std::to_string(i));
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) break;
      if (line.find(word) == std::string::npos) continue;
      auto ev = morvellanobserve::UnmarshalEvent(line);
      if (!ev) continue;
      std::string name = morvellanobserve::NormalizeHarnessName(ev->harness.name);
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      if (ev->harness.collection_method != "hook") continue;
      if (!ev->session) continue;
      std::string id(sys::TrimSpace(ev->session->id));
      if (id.empty()) continue;
      auto t = morvellanobserve::DefaultParseTimestamp(ev->timestamp);
      if (!t) continue;
      auto at = t->ToTimePoint();
      auto [it, fresh] = from.emplace(id, at);
      if (!fresh && at < it->second) it->second = at;
      if (ev->event.action == "prompt.submitted" && ev->content && !ev->content->hash.empty()) {
        prompts[id].insert(ev->content->hash);
      }
    }
  }
  LiveCoverage out;
  if (!from.empty()) out.From = std::move(from);
  if (!prompts.empty()) out.Prompts = std::move(prompts);
  return out;
}

}  // namespace wispen::livecoverage
