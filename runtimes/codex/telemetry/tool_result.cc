#include "runtimes/codex/telemetry/tool_result.h"

#include <charconv>
#include <system_error>

#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::codexsession {

namespace {

// `s` without White_Space at either end; a bad byte is no space.
std::string_view TrimWhiteSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    unicode::Decoded d = unicode::DecodeRune(s, start);
    if (!unicode::IsSpace(d.rune)) break;
    start += static_cast<size_t>(d.width);
  }
  size_t end = s.size();
  while (end > start) {
    unicode::Decoded d = unicode::DecodeLastRune(s, end);
    if (!unicode::IsSpace(d.rune)) break;
    end -= static_cast<size_t>(d.width);
  }
  return s.substr(start, end - start);
}

std::optional<std::string> McpServerOfNamespace(std::string_view ns) {
  ns = TrimWhiteSpace(ns);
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
  name = TrimWhiteSpace(name);
  if (auto server = McpServerOfNamespace(ns)) return McpCall{*server, std::string(name)};
  if (!TrimWhiteSpace(ns).empty() || !name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, sep);
  std::string_view tool = rest.substr(sep + 2);
  if (server.empty() || tool.empty()) return std::nullopt;
  return McpCall{std::string(server), std::string(tool)};
}

bool IsShellTool(std::string_view name) {
  std::string n = mo::normalizeToolName(name);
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
    line = TrimWhiteSpace(line);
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

std::optional<mo::ContentInfo> OutputContent(const CodexToolResultInput& in, int64_t cap) {
  auto c = mo::RetainedContent(in.output, cap);
  if (c && in.truncated) c->truncated = true;
  return c;
}

}  // namespace

std::string CodexToolName(std::string_view name, std::string_view ns) {
  std::string_view n = TrimWhiteSpace(name);
  std::string_view s = TrimWhiteSpace(ns);
  if (McpServerOfNamespace(s) && !n.empty()) return std::string(s) + "__" + std::string(n);
  return std::string(n);
}

CodexToolResultFields NormalizeCodexToolResult(const CodexToolResultInput& in) {
  CodexToolResultFields f;
  std::string name(TrimWhiteSpace(in.name));
  std::string ns(TrimWhiteSpace(in.namespace_));
  std::string call_id(TrimWhiteSpace(in.call_id));
  json::Value args = mo::DecodeToolArguments(in.arguments);
  f.severity = in.failed ? "medium" : "info";
  std::string tool_name = CodexToolName(name, ns);
  f.tool = mo::ToolInfo{tool_name, "", "", ""};
  mo::GenAIToolInfo g;
  g.name = tool_name;
  g.call = mo::GenAIToolCallInfo{args, call_id, json::Value(), "", ""};
  if (auto mcp = McpCallOf(name, ns)) {
    f.action = "mcp.tool_invoked";
    f.category = "mcp";
    f.message = "Codex MCP tool completed";
    mo::MCPInfo m;
    m.server = mcp->server;
    m.tool = mcp->tool;
    f.mcp = std::move(m);
  } else if (IsShellTool(name)) {
    f.action = "command.executed";
    f.category = "command";
    f.message = "Codex command completed";
    std::string line = mo::ToolCommandLine(name, args);
    if (line.empty() && args.is_string()) line = std::string(TrimWhiteSpace(args.text()));
    f.tool->command = line;
    mo::CommandInfo c;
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
      if (p != nullptr && p->is_string() && !TrimWhiteSpace(p->text()).empty()) {
        std::string path(TrimWhiteSpace(p->text()));
        f.tool->path = path;
        mo::FileInfo file;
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

}  // namespace wispen::codexsession
