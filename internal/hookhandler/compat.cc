// The checks that let a hook stand down when the same event is already
// recorded by another hook: Cursor's, Cortex Code's and Grok's own hook files
// running this program, a Cursor cloud agent relayed to this machine and a
// Cursor draft composer; and the process-wide note of an Auggie payload.
#include <unistd.h>

#include <cctype>

#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
using detail::StringMember;

namespace {

std::string EnvTrim(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::optional<json::Value> ReadJSONFile(const fs::path& path) {
  auto text = sys::ReadRegularFile(path, 16 << 20);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

using detail::Lower;

// The path cleaned and, when that works, with links followed.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path clean = fs::path(path).lexically_normal();
  fs::path real = fs::canonical(clean, ec);
  return ec ? clean.string() : real.string();
}

// Whether a hook command's executable is this very program.
bool ExecutableIsThisProgram(std::string_view command) {
  const std::string exe = hookcmd::Executable(command);
  if (exe.empty() || (exe.front() != '/' && exe.front() != '\\')) return false;
  const std::string self = SelfExecutable();
  if (self.empty()) return false;
  return Lower(Resolved(exe)) == Lower(Resolved(self));
}

// A "hooks" map of Claude-style groups holding, under `event`, an
// unconditional group with an enabled entry that runs this program.
bool GroupsRunThisProgram(const json::Value& file, std::string_view event,
                          std::string_view platform, std::string_view word) {
  const json::Value* groups = detail::Path(file, {"hooks", event});
  if (groups == nullptr || !groups->is_array()) return false;
  for (const json::Value& g : groups->items()) {
    if (!g.is_object()) continue;
    const std::string matcher(sys::TrimSpace(StringMember(g, "matcher")));
    if (!matcher.empty() && matcher != "*") continue;
    const json::Value* hooks = g.Find("hooks");
    if (hooks == nullptr || !hooks->is_array()) continue;
    for (const json::Value& h : hooks->items()) {
      if (!h.is_object()) continue;
      if (const json::Value* en = h.Find("enabled"); en != nullptr && !(en->is_bool() && en->AsBool()))
        continue;
      const std::string command = StringMember(h, "command");
      if (hookcmd::Runs(command, platform, word) && ExecutableIsThisProgram(command)) return true;
    }
  }
  return false;
}

std::string GrokHome() {
  std::string home = EnvTrim("GROK_HOME");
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
    auto file = ReadJSONFile(it->path());
    if (file && GroupsRunThisProgram(*file, event, "grok", word)) return true;
  }
  return false;
}

}  // namespace

std::string DefaultSelfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool cursorRecordsThisHook(const json::Value& payload, std::string_view word) {
  auto events = hookcmd::CursorEventsByHook().find(std::string(word));
  if (events == hookcmd::CursorEventsByHook().end()) return false;
  const std::string home = logging::HomeDir();
  if (home.empty()) return false;
  auto file = ReadJSONFile(fs::path(home) / ".cursor" / "hooks.json");
  if (!file) return false;
  std::string tool = StringMember(payload, "tool_name");
  if (tool.empty()) tool = StringMember(payload, "toolName");
  for (const std::string& event : events->second) {
    const json::Value* entries = detail::Path(*file, {"hooks", event});
    if (entries == nullptr || !entries->is_array()) continue;
    for (const json::Value& e : entries->items()) {
      if (!e.is_object()) continue;
      if (!hookcmd::Runs(StringMember(e, "command"), "cursor", word)) continue;
      const std::string matcher(sys::TrimSpace(StringMember(e, "matcher")));
      if (matcher.empty()) return true;
      if (tool.empty()) continue;
      auto re = regex::Regex::Compile(matcher);
      if (re && re->MatchString(tool)) return true;
    }
  }
  return false;
}

bool cursorRelaysCloudAgent(const json::Value& payload) {
  if (EnvTrim("WISPEN_ORIGIN") == "cloud") return false;
  std::string id = StringMember(payload, "conversation_id");
  if (id.empty()) id = StringMember(payload, "parent_conversation_id");
  if (id.rfind("bc-", 0) != 0 && id.rfind("task-call-", 0) != 0) return false;
  if (const json::Value* roots = payload.Find("workspace_roots"); roots && roots->is_array()) {
    for (const json::Value& r : roots->items()) {
      if (r.is_string() && !sys::TrimSpace(r.text()).empty()) return false;
    }
  }
  return true;
}

bool cursorDraftComposer(std::string_view session_id) {
  static const auto* re = new regex::Regex(*regex::Regex::Compile(
      "(?i)^(?:empty-state-draft|tile-draft-.*|draft-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
      "[0-9a-f]{12})$"));
  return re->MatchString(session_id);
}

bool cortexRecordsThisHook(std::string_view word) {
  auto event = hookcmd::ClaudeEventByHook().find(std::string(word));
  if (event == hookcmd::ClaudeEventByHook().end()) return false;
  fs::path user_file;
  std::string cortex_home = EnvTrim("CORTEX_HOME");
  if (!cortex_home.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(cortex_home, ec);
    user_file = (ec ? fs::path(cortex_home) : abs) / "hooks.json";
  } else {
    std::string snow = EnvTrim("SNOWFLAKE_HOME");
    if (snow.empty()) {
      const std::string home = logging::HomeDir();
      if (home.empty()) return false;
      snow = (fs::path(home) / ".snowflake").string();
    }
    user_file = fs::path(snow) / "cortex" / "hooks.json";
  }
  if (auto f = ReadJSONFile(user_file); f && GroupsRunThisProgram(*f, event->second, "cortex", word))
    return true;
  const std::string project = EnvTrim("CORTEX_PROJECT_DIR");
  if (project.empty()) return false;
  auto trust = ReadJSONFile(user_file.parent_path() / "cortex.json");
  if (!trust) return false;
  std::error_code ec;
  fs::path dir = fs::absolute(project, ec).lexically_normal();
  bool trusted = false;
  for (fs::path p = dir; !trusted; p = p.parent_path()) {
    const json::Value* v = trust->Find(p.string());
    if (v != nullptr && v->is_bool() && v->AsBool()) trusted = true;
    if (p == p.parent_path()) break;
  }
  if (!trusted) return false;
  auto f = ReadJSONFile(fs::path(project) / ".cortex" / "settings.json");
  return f && GroupsRunThisProgram(*f, event->second, "cortex", word);
}

bool grokWorkspaceTrusted(std::string_view workspace) {
  if (EnvTrim("GROK_FOLDER_TRUST") == "0") return true;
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

bool grokRecordsThisHook(std::string_view word) {
  const std::string env_event = EnvTrim("GROK_HOOK_EVENT");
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
  const std::string workspace = EnvTrim("GROK_WORKSPACE_ROOT");
  if (!workspace.empty() && grokWorkspaceTrusted(workspace)) {
    return GrokHooksFolderRuns(fs::path(workspace) / ".grok" / "hooks", event, word);
  }
  return false;
}

AuggieNote& auggieNote() {
  static auto* note = new AuggieNote();
  return *note;
}

void noteAuggiePayload(const json::Value* payload) {
  if (Run().platform != "auggie") return;
  AuggieNote& note = auggieNote();
  note = AuggieNote{};
  if (payload == nullptr || !payload->is_object()) return;
  note.cwd = StringMember(*payload, "cwd");
  if (note.cwd.empty()) {
    if (const json::Value* roots = payload->Find("workspace_roots"); roots && roots->is_array()) {
      for (const json::Value& r : roots->items()) {
        if (r.is_string() && !r.text().empty()) {
          note.cwd = r.text();
          break;
        }
      }
    }
  }
  const json::Value* mcp = payload->Find("is_mcp_tool");
  note.is_mcp = mcp != nullptr && mcp->is_bool() && mcp->AsBool();
  if (note.is_mcp) {
    note.server = detail::TextAt(*payload, {"mcp_metadata", "mcpExecutedToolServerName"});
    note.tool = detail::TextAt(*payload, {"mcp_metadata", "mcpExecutedToolName"});
  }
}

void ApplySkipChecks(const json::Value& payload) {
  RunState& run = Run();
  const std::string& word = run.command;
  bool skip = false;
  if (run.requested_platform == "claude" && run.platform == "cursor") {
    skip = skip || cursorRecordsThisHook(payload, word);
  }
  if (run.platform == "cursor") {
    skip = skip || cursorRelaysCloudAgent(payload);
    if (word == "session-start") skip = skip || cursorDraftComposer(ResolveSessionID(payload, "cursor"));
  }
  if (run.requested_platform == "claude" && run.platform == "cortex") {
    skip = skip || cortexRecordsThisHook(word);
  }
  if (run.requested_platform != "grok" && !EnvTrim("GROK_HOOK_EVENT").empty()) {
    skip = skip || grokRecordsThisHook(word);
  }
  run.suppress_recording = skip;
}

// The replaceable entry points declared in handlers_detail.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> SelfExecutable = DefaultSelfExecutable;
std::function<Status(bool, std::chrono::seconds)> CloudUpload = [](bool force,
                                                                   std::chrono::seconds limit) {
  auto ctx = context::Context::WithTimeout(context::Context::Background(), limit);
  return cloudshuttle::MaybeUpload(ctx, force);
};
std::function<Status()> CloudResetFromEnv = [] { return cloudshuttle::ResetFromEnv(); };

}  // namespace wispen::hookhandler
