// Grok Build's own hook rules: its tool names, its failure event
// ("post_tool_use_failure"), and a subagent's stop, which it reports from
// the child's session.
#include "runtimes/grok/hook/grok_hook.h"

#include <filesystem>
#include <string>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

namespace fs = std::filesystem;
using detail::First;
using detail::Lower;

std::optional<std::string> GrokToolAction(std::string_view name, const json::Value&,
                                          const json::Value&) {
  const std::string n = Lower(name);
  if (n == "read_file") return "file.read";
  if (n == "write_file" || n == "search_replace") return "file.modified";
  if (n == "run_terminal_command") return "command.executed";
  return std::nullopt;
}

std::optional<bool> GrokIsFileEditTool(std::string_view name, const json::Value&) {
  const std::string n = Lower(name);
  return n == "search_replace" || n == "write_file" || n.find("edit") != std::string::npos ||
         n.find("write") != std::string::npos;
}

constexpr std::string_view kPromptIDKeys[] = {"prompt.id", "wispen.prompt.id", "promptId",
                                              "prompt_id", "turn.id",          "turn_id",
                                              "generation_id"};

// A text, or an integer as its digits; "" for anything else.
std::string IdentifierText(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(sys::TrimSpace(v->text()));
  if (v->is_number()) {
    if (auto i = v->AsInt64()) return std::to_string(*i);
  }
  return "";
}

// Grok reports a subagent's stop from the child's session; the record
// belongs to the parent named by the transcript's folders.
void GrokSubagentParent(json::Value& payload, std::string& sid, std::string& child,
                        std::string& child_prompt) {
  const std::string transcript = First(payload, {"transcriptPath", "transcript_path"});
  if (transcript.empty()) return;
  fs::path path(transcript);
  if (path.stem().string() != sid) return;
  fs::path folder = path.parent_path();
  if (folder.filename().string() == sid) folder = folder.parent_path();
  if (folder.filename().string() != "subagents") return;
  const std::string parent = folder.parent_path().filename().string();
  if (parent.empty() || parent == "." || parent == "/" || parent == sid) return;
  child = sid;
  sid = parent;
  for (std::string_view k : kPromptIDKeys) {
    if (!child_prompt.empty()) break;
    child_prompt = IdentifierText(payload.Find(k));
  }
  for (std::string_view k : kPromptIDKeys) payload.Erase(k);
}

}  // namespace

const HookRules& GrokRules() {
  static const HookRules rules = {
      .tool_action = GrokToolAction,
      .is_file_edit_tool = GrokIsFileEditTool,
      .failure_event = "post_tool_use_failure",
      .failure_event_fails_edit = true,
      .subagent_stop_parent = GrokSubagentParent,
  };
  return rules;
}

}  // namespace wispen::hookhandler
