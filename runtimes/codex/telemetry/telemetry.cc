#include "runtimes/codex/telemetry/telemetry.h"

#include <charconv>

#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/codex/telemetry/tool_result.h"

namespace wispen::runtimes::codex::telemetry {

namespace mo = morvellanobserve;

namespace {

// An attribute as text: a string as sent, a number or boolean as its JSON
// text; "" when missing or of another kind.
std::string CodexRawText(const mo::Event& e, std::string_view key) {
  auto it = e.raw.find(std::string(key));
  if (it == e.raw.end()) return "";
  const json::Value& v = it->second;
  if (v.is_string() || v.is_number()) return v.text();
  if (v.is_bool()) return v.AsBool() ? "true" : "false";
  return "";
}

// A duration in milliseconds as Codex sends it (a number or its text); 0
// when it is none.
int64_t CodexDurationMs(const mo::Event& e) {
  const std::string text = CodexRawText(e, "duration_ms");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

void MapToolResult(mo::Event& e) {
  codexsession::CodexToolResultInput in;
  in.name = CodexRawText(e, "tool_name");
  in.call_id = CodexRawText(e, "call_id");
  if (in.name.empty() || in.call_id.empty()) return;
  if (auto it = e.raw.find("arguments"); it != e.raw.end()) in.arguments = it->second;
  in.output = CodexRawText(e, "output");
  in.failed = CodexRawText(e, "success") == "false";
  in.duration_ms = CodexDurationMs(e);
  codexsession::CodexToolResultFields f = codexsession::NormalizeCodexToolResult(in);
  e.event.action = f.action;
  e.event.category = f.category;
  e.message = f.message;
  e.severity = f.severity;
  e.tool = std::move(f.tool);
  e.file = std::move(f.file);
  e.command = std::move(f.command);
  e.mcp = std::move(f.mcp);
  e.content = std::move(f.content);
  if (f.gen_ai_tool) {
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->tool = std::move(f.gen_ai_tool);
  }
}

void MapUserPrompt(mo::Event& e) {
  const std::string text = CodexRawText(e, "prompt");
  if (text.empty()) return;
  e.event.action = "prompt.submitted";
  e.event.category = "prompt";
  e.message = "Prompt submitted to Codex";
  if (!e.prompt) e.prompt.emplace();
  e.prompt->text = text;
  e.content = mo::RetainedContent(text, 2048);
}

}  // namespace

void MapCodexLog(mo::Event& e) {
  if (e.event.action != "telemetry.log") return;
  if (e.message == "codex.tool_result") {
    MapToolResult(e);
  } else if (e.message == "codex.user_prompt") {
    MapUserPrompt(e);
  }
}

}  // namespace wispen::runtimes::codex::telemetry
