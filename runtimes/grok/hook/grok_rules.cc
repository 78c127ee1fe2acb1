// Grok Build's own hook rules: its tool names, its failure event
// ("post_tool_use_failure"), and a subagent's stop, which it reports from
// the child's session.
#include "runtimes/grok/hook/grok_hook.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <string>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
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

// Grok's platform word.
std::string_view GrokPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kGrokBuild);
}

std::string GrokHome() {
  std::string home = envTrim("GROK_HOME");
  if (!home.empty()) return home;
  const std::string user = logging::HomeDir();
  return user.empty() ? "" : (fs::path(user) / ".grok").string();
}

// "PreToolUse" -> "pre_tool_use".
std::string GrokEventEnvName(std::string_view event) {
  std::string out;
  for (size_t i = 0; i < event.size(); ++i) {
    char c = event[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out.push_back('_');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool GrokHooksFolderRuns(const fs::path& folder, std::string_view event, std::string_view word) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto file = readJSONObjectFile(it->path());
    if (file && groupsRunThisProgram(*file, event, GrokPlatform(), word)) return true;
  }
  return false;
}

// Whether Grok trusts the workspace (trusted_folders.toml marks it or a
// folder above it, up to its repository root; or folder trust is off), so
// that it runs the workspace's hook files.
bool GrokWorkspaceTrusted(std::string_view workspace) {
  if (envTrim("GROK_FOLDER_TRUST") == "0") return true;
  const std::string home = GrokHome();
  if (home.empty() || workspace.empty()) return false;
  auto text = sys::ReadRegularFile(fs::path(home) / "trusted_folders.toml", 4 << 20);
  if (!text) return false;
  std::map<std::string, bool> marks;
  std::string current;
  size_t start = 0;
  while (start <= text->size()) {
    size_t nl = text->find('\n', start);
    std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text->size() + 1 : nl + 1;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '#' && !quoted) {
        line.resize(i);
        break;
      }
    }
    std::string_view t = sys::TrimSpace(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      std::string_view inner = sys::TrimSpace(t.substr(1, t.size() - 2));
      current.clear();
      if (inner.rfind("folders.\"", 0) == 0 && inner.size() > 10 && inner.back() == '"') {
        current = std::string(inner.substr(9, inner.size() - 10));
      }
      continue;
    }
    if (current.empty()) continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || sys::TrimSpace(t.substr(0, eq)) != "trusted") continue;
    std::string_view value = sys::TrimSpace(t.substr(eq + 1));
    if (value == "true" || value == "false") marks[current] = value == "true";
  }
  std::error_code ec;
  fs::path dir = fs::absolute(std::string(workspace), ec);
  fs::path real = fs::canonical(dir, ec);
  if (!ec) dir = real;
  for (fs::path p = dir.lexically_normal();; p = p.parent_path()) {
    auto it = marks.find(p.string());
    if (it != marks.end() && it->second) return true;
    if (fs::exists(p / ".git", ec) || p == p.parent_path()) break;
  }
  return false;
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

bool GrokRunsClaudeHooks() { return !envTrim("GROK_HOOK_EVENT").empty(); }

bool GrokRecordsThisHook(std::string_view word) {
  const std::string env_event = envTrim("GROK_HOOK_EVENT");
  if (env_event.empty()) return false;
  auto events = hookcmd::ClaudeEventsByHook().find(std::string(word));
  if (events == hookcmd::ClaudeEventsByHook().end()) return false;
  std::string event;
  for (const std::string& e : events->second) {
    if (GrokEventEnvName(e) == env_event) event = e;
  }
  if (event.empty()) return false;
  const std::string home = GrokHome();
  if (!home.empty() && GrokHooksFolderRuns(fs::path(home) / "hooks", event, word)) return true;
  const std::string workspace = envTrim("GROK_WORKSPACE_ROOT");
  if (!workspace.empty() && GrokWorkspaceTrusted(workspace)) {
    return GrokHooksFolderRuns(fs::path(workspace) / ".grok" / "hooks", event, word);
  }
  return false;
}

}  // namespace wispen::hookhandler
