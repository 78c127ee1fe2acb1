#include "pkg/morvellanobserve/runtime_helpers.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fit.h"
#include "pkg/morvellanobserve/logfile.h"
#include "pkg/morvellanobserve/text_detail.h"
#include "pkg/morvellanobserve/toolcall.h"

namespace wispen::morvellanobserve {

namespace {

namespace fs = std::filesystem;
using detail::TrimSpace;

std::optional<std::string> McpServerOfNamespace(std::string_view ns) {
  ns = TrimSpace(ns);
  if (!ns.starts_with("mcp__")) return std::nullopt;
  std::string_view server = ns.substr(5);
  if (server.empty()) return std::nullopt;
  return std::string(server);
}

struct McpCall {
  std::string server;
  std::string tool;
};

std::optional<McpCall> McpCallOf(std::string_view name, std::string_view ns) {
  name = TrimSpace(name);
  if (auto server = McpServerOfNamespace(ns)) return McpCall{*server, std::string(name)};
  if (!TrimSpace(ns).empty() || !name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, sep);
  std::string_view tool = rest.substr(sep + 2);
  if (server.empty() || tool.empty()) return std::nullopt;
  return McpCall{std::string(server), std::string(tool)};
}

bool IsShellTool(std::string_view name) {
  std::string n = normalizeToolName(name);
  for (std::string_view s :
       {"bash", "shell", "shellcommand", "execcommand", "exec", "localshell", "runterminalcmd",
        "runterminalcommand", "runcommand", "runshellcommand", "executebash", "executecommand",
        "terminal", "command", "cmd", "terminalsend", "powershell"}) {
    if (n == s) return true;
  }
  return false;
}

std::optional<int64_t> ExitCodeOf(std::string_view output) {
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = TrimSpace(line);
    if (line == "Output:") return std::nullopt;
    for (std::string_view prefix : {"Process exited with code ", "Exit code: "}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = line.substr(prefix.size());
      // A sign is allowed, as in "+0"; from_chars takes only the minus.
      if (rest.starts_with("+") && rest.size() > 1 && rest[1] != '-') rest.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) {
        return std::nullopt;
      }
      return n;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<ContentInfo> OutputContent(const CodexToolResultInput& in, int64_t cap) {
  auto c = RetainedContent(in.output, cap);
  if (c && in.truncated) c->truncated = true;
  return c;
}

}  // namespace

std::string CodexToolName(std::string_view name, std::string_view ns) {
  std::string_view n = TrimSpace(name);
  std::string_view s = TrimSpace(ns);
  if (McpServerOfNamespace(s) && !n.empty()) return std::string(s) + "__" + std::string(n);
  return std::string(n);
}

CodexToolResultFields NormalizeCodexToolResult(const CodexToolResultInput& in) {
  CodexToolResultFields f;
  std::string name(TrimSpace(in.name));
  std::string ns(TrimSpace(in.namespace_));
  std::string call_id(TrimSpace(in.call_id));
  json::Value args = DecodeToolArguments(in.arguments);
  f.severity = in.failed ? "medium" : "info";
  std::string tool_name = CodexToolName(name, ns);
  f.tool = ToolInfo{tool_name, "", "", ""};
  GenAIToolInfo g;
  g.name = tool_name;
  g.call = GenAIToolCallInfo{args, call_id, json::Value(), "", ""};
  if (auto mcp = McpCallOf(name, ns)) {
    f.action = "mcp.tool_invoked";
    f.category = "mcp";
    f.message = "Codex MCP tool completed";
    MCPInfo m;
    m.server = mcp->server;
    m.tool = mcp->tool;
    f.mcp = std::move(m);
  } else if (IsShellTool(name)) {
    f.action = "command.executed";
    f.category = "command";
    f.message = "Codex command completed";
    std::string line = ToolCommandLine(name, args);
    if (line.empty() && args.is_string()) line = std::string(TrimSpace(args.text()));
    f.tool->command = line;
    CommandInfo c;
    c.command = line;
    c.output = in.output;
    c.duration_ms = in.duration_ms;
    c.exit_code = ExitCodeOf(in.output);
    if (c.exit_code && *c.exit_code != 0) f.severity = "medium";
    f.command = std::move(c);
    f.content = OutputContent(in, 4096);
  } else if (name == "view_image") {
    if (in.failed) {
      f.action = "tool.failed";
      f.category = "tool";
      f.message = "Codex tool failed";
    } else {
      f.action = "file.read";
      f.category = "file";
      f.message = "Codex file read";
    }
    if (args.is_object()) {
      const json::Value* p = args.Find("path");
      if (p != nullptr && p->is_string() && !TrimSpace(p->text()).empty()) {
        std::string path(TrimSpace(p->text()));
        f.tool->path = path;
        FileInfo file;
        file.path = path;
        file.operation = "read";
        f.file = std::move(file);
      }
    }
  } else if (in.failed) {
    f.action = "tool.failed";
    f.category = "tool";
    f.message = "Codex tool failed";
  } else {
    f.action = "tool.completed";
    f.category = "tool";
    f.message = "Codex tool completed";
  }
  if (!in.output.empty() && !f.command) {
    g.call->result = json::Value::String(in.output);
    f.content = OutputContent(in, 2048);
  }
  f.gen_ai_tool = std::move(g);
  return f;
}

bool IsAntigravityUserInput(std::string_view source, std::string_view type) {
  return detail::ToLowerAscii(type) == "user_input" ||
         detail::ToLowerAscii(source) == "user_explicit";
}

std::string AntigravityPrompt(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  size_t open = content.find(kOpen);
  if (open == std::string_view::npos) return std::string(TrimSpace(content));
  std::string_view rest = content.substr(open + kOpen.size());
  size_t close = rest.find(kClose);
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(TrimSpace(rest));
}

std::string AntigravityToolAction(std::string_view name) {
  std::string n = detail::TrimLower(name);
  for (std::string_view x : {"list_dir", "view_file", "grep_search", "find_by_name"}) {
    if (n == x) return "file.read";
  }
  for (std::string_view x : {"edit_file", "write_file", "apply_patch", "write_to_file",
                             "replace_file_content", "multi_replace_file_content"}) {
    if (n == x) return "file.modified";
  }
  if (n == "run_command") return "command.executed";
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  if (has("mcp")) return "mcp.tool_invoked";
  if (has("shell") || has("terminal") || has("command")) return "command.executed";
  if (has("read")) return "file.read";
  if (has("edit") || has("write") || has("create") || has("patch")) return "file.modified";
  return "";
}

std::string AntigravityToolPath(const json::Value& args) {
  for (std::string_view key :
       {"TargetFile", "AbsolutePath", "DirectoryPath", "SearchPath", "SearchDirectory"}) {
    const json::Value* v = args.Find(key);
    if (v != nullptr && v->is_string() && !TrimSpace(v->text()).empty()) return v->text();
  }
  return "";
}

std::string ClaudeConfigDir(std::string_view home) {
  std::string env(sys::TrimSpace(sys::GetenvOr("CLAUDE_CONFIG_DIR")));
  if (!env.empty()) return env;
  if (sys::TrimSpace(home).empty()) return "";
  return sys::JoinPathText(std::string(home), ".claude");
}

bool ClaudeTranscriptInStore(std::string_view store, std::string_view transcript) {
  if (store.empty()) return false;
  fs::path s{std::string(store)};
  fs::path t{std::string(transcript)};
  if (PathWithin(t, s)) return true;
  std::error_code ec;
  fs::path real_store = fs::canonical(s, ec);
  if (ec) return false;
  fs::path dir = t.parent_path();
  fs::path real_dir = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) real_dir = dir;
  return PathWithin(real_dir / t.filename(), real_store);
}

bool IsWispenOnlyAction(std::string_view action) {
  std::string a = detail::TrimLower(action);
  for (std::string_view x :
       {"proxy.bypassed", "session.shared", "proxy.chat_unrecorded", "session.commit_linked",
        "gateway.call_unrecorded", "session.share_requested", "git.hook_budget_exceeded",
        "gateway.history_unverified"}) {
    if (a == x) return true;
  }
  return false;
}

}  // namespace wispen::morvellanobserve
