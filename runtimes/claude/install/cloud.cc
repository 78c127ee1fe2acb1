#include "runtimes/claude/install/cloud.h"

#include <fmt/core.h>

#include <array>

#include "lib/json/writer.h"
#include "lib/shell/quote.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/install/claude.h"

namespace wispen::endpoint::hooks {

namespace {

struct ClaudeCloudEvent {
  std::string_view name;
  std::string_view word;
  std::string_view matcher;
  int timeout;
};

// In byte order of the event names, the order the document lists them.
constexpr std::array<ClaudeCloudEvent, 10> kClaudeCloudEvents = {{
    {"PermissionRequest", "permission-request", "*", 0},
    {"PostToolUse", "post-tool", "*", 0},
    {"PostToolUseFailure", "post-tool", "*", 0},
    {"PreToolUse", "pre-tool", kClaudePreToolMatcher, 0},
    {"SessionEnd", "session-end", "", 0},
    {"SessionStart", "session-start", "", 0},
    {"Stop", "stop", "", 45},
    {"SubagentStart", "subagent-start", "", 0},
    {"SubagentStop", "subagent-stop", "", 0},
    {"UserPromptSubmit", "prompt-submit", "", 30},
}};

}  // namespace

std::string RenderClaudeCloudHooks(std::string_view prefix) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("hooks");
  w.BeginObject();
  for (const ClaudeCloudEvent& e : kClaudeCloudEvents) {
    w.Key(e.name);
    w.BeginArray();
    w.BeginObject();
    w.Key("hooks");
    w.BeginArray();
    w.BeginObject();
    w.Key("command");
    w.String(fmt::format("{} {}", prefix, e.word));
    if (e.timeout > 0) {
      w.Key("timeout");
      w.Int(e.timeout);
    }
    w.Key("type");
    w.String("command");
    w.EndObject();
    w.EndArray();
    if (!e.matcher.empty()) {
      w.Key("matcher");
      w.String(e.matcher);
    }
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

std::string RenderClaudeSandboxHooks(std::string_view env, std::string_view hooks_path) {
  return RenderClaudeCloudHooks(
      fmt::format("{} {} --platform {}", env, shell::shellQuote(hooks_path),
                  runtimes::catalog::Platform(runtimes::catalog::Runtime::kClaudeCode)));
}

std::string RenderClaudeWebHooks(std::string_view hooks_path, std::string_view log_path) {
  return RenderClaudeSandboxHooks(
      fmt::format("WISPEN_ENDPOINT_MODE=1 WISPEN_ENDPOINT_LOG={}", shell::shellQuote(log_path)),
      hooks_path);
}

}  // namespace wispen::endpoint::hooks
