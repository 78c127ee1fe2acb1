#include "internal/sessionsync/store_event.h"

#include <optional>
#include <utility>

#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::sessionsync {

namespace mo = morvellanobserve;

mo::Event StoreEvent(const SessionFacts& facts, std::chrono::system_clock::time_point time,
                     std::string action, std::string category, std::string severity,
                     std::string message) {
  mo::HarnessInfo h;
  h.name = std::string(facts.harness);
  h.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                             std::move(message), "local", std::nullopt, "observed");
  e.timestamp = mo::FormatTimestamp(time);
  e.session = mo::SessionInfo{std::string(facts.session_id), std::string(facts.cwd)};
  if (!facts.model.empty()) e.model = mo::SplitModelProvider(facts.model).model;
  if (!facts.repository.empty()) e.repository = std::string(facts.repository);
  if (!facts.branch.empty()) e.branch = std::string(facts.branch);
  return e;
}

mo::GenAIToolCallInfo& SetToolExecution(mo::Event& e, std::string name, std::string id) {
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->operation = mo::GenAIOperationInfo{"execute_tool"};
  mo::GenAIToolInfo tool;
  tool.name = std::move(name);
  mo::GenAIToolCallInfo call;
  call.id = std::move(id);
  tool.call = std::move(call);
  e.gen_ai->tool = std::move(tool);
  return *e.gen_ai->tool->call;
}

void SetShellCommand(morvellanobserve::Event& e, const std::string& cmd) {
  e.tool->command = cmd;
  morvellanobserve::CommandInfo c;
  c.command = cmd;
  e.command = std::move(c);
  e.content = morvellanobserve::RetainedContent(cmd, 4096);
}

}  // namespace wispen::sessionsync
