// The Pi extension format's events as endpoint records.
#include "internal/hookhandler/pi_format/pi_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/mapping.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/capture/system_context.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::ObjectAt;
using detail::StringMember;

using detail::kRetainLimit;

using detail::Str;

using detail::Lower;

using detail::Language;

const json::Value& EmptyObject() {
  static const json::Value* empty = new json::Value(json::Value::Object());
  return *empty;
}

const json::Value& ObjectMember(const json::Value& o,
                                std::initializer_list<std::string_view> keys) {
  if (!o.is_object()) return EmptyObject();
  for (std::string_view k : keys) {
    const json::Value* v = o.Find(k);
    if (v != nullptr && v->is_object()) return *v;
  }
  return EmptyObject();
}

using detail::NonEmptyMap;

bool IsAbsolute(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

const regex::Regex& Compiled(const char* pattern) {
  // Built once per pattern; the patterns are constants of this file.
  static std::map<std::string, regex::Regex*>* cache = new std::map<std::string, regex::Regex*>;
  auto it = cache->find(pattern);
  if (it != cache->end()) return *it->second;
  auto* re = new regex::Regex(*regex::Regex::Compile(pattern));
  cache->emplace(pattern, re);
  return *re;
}

using detail::Record;

json::Value ReasoningMessages(std::string_view text) {
  json::Value part = json::Value::Object();
  part.Set("type", Str("reasoning"));
  part.Set("content", Str(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value msg = json::Value::Object();
  msg.Set("role", Str("assistant"));
  msg.Set("parts", std::move(parts));
  json::Value list = json::Value::Array();
  list.Append(std::move(msg));
  return list;
}

// The texts of content parts of one type, joined with a line feed.
std::string piPartsText(const json::Value* content, std::string_view type, std::string_view key) {
  if (content == nullptr || !content->is_array()) return "";
  std::string out;
  for (const json::Value& part : content->items()) {
    if (!part.is_object() || StringMember(part, "type") != type) continue;
    const std::string text = StringMember(part, key);
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

std::optional<int64_t> Int(const json::Value& o, std::initializer_list<std::string_view> keys) {
  return firstToolIntAcross({&o}, keys);
}

json::Value piUsage(const json::Value* usage) {
  if (usage == nullptr || !usage->is_object()) return json::Value();
  json::Value out = json::Value::Object();
  auto set = [](json::Value& o, const char* key, std::optional<int64_t> n) {
    if (n && *n > 0) o.Set(key, json::Value::Int(*n));
  };
  set(out, "input_tokens", Int(*usage, {"input", "input_tokens"}));
  set(out, "output_tokens", Int(*usage, {"output", "output_tokens"}));
  json::Value read = json::Value::Object();
  set(read, "input_tokens", Int(*usage, {"cacheRead", "cache_read"}));
  if (read.size() > 0) out.Set("cache_read", std::move(read));
  json::Value creation = json::Value::Object();
  set(creation, "input_tokens", Int(*usage, {"cacheWrite"}));
  set(creation, "ephemeral_1h_input_tokens", Int(*usage, {"cacheWrite1h"}));
  if (creation.size() > 0) out.Set("cache_creation", std::move(creation));
  set(out, "reasoning", Int(*usage, {"reasoning"}));
  if (const json::Value* cost = usage->Find("cost"); cost != nullptr && cost->is_object()) {
    if (const json::Value* total = cost->Find("total"); total != nullptr && total->is_number()) {
      if (auto d = total->AsDouble(); d && *d > 0) out.Set("cost_usd", json::Value::Double(*d));
    }
  }
  if (out.size() == 0) return json::Value();
  return out;
}

// A tool call of a payload.
struct piToolCall {
  std::string name;
  json::Value args = json::Value::Object();
  json::Value details = json::Value::Object();
};

piToolCall ReadToolCall(const json::Value& payload) {
  piToolCall call;
  call.name = StringMember(payload, "toolName");
  if (call.name.empty()) call.name = StringMember(payload, "tool_name");
  call.args = ObjectMember(payload, {"input", "args"});
  call.details = ObjectMember(payload, {"details"});
  return call;
}

// The extended format mounts MCP tools as devices: a write of "xd://<tool>"
// that executes it is a call of that tool.
void extendedDeviceCall(piToolCall& call) {
  if (Lower(call.name) != "write") return;
  const std::string path = StringMember(call.args, "path");
  if (!path.starts_with("xd://")) return;
  const std::string device = path.substr(5);
  if (device.empty() || device.find('/') != std::string::npos) return;
  const json::Value* xdev = call.details.Find("xdev");
  json::Value args = json::Value::Object();
  if (xdev != nullptr && xdev->is_object()) {
    if (StringMember(*xdev, "mode") != "execute") return;
    args = ObjectMember(*xdev, {"args"});
  } else {
    const std::string content = StringMember(call.args, "content");
    if (Compiled("(?i)^\\s*(\\?|help)?\\s*$").MatchString(content)) return;
    if (auto parsed = json::Parse(content); parsed && parsed->is_object()) args = *parsed;
  }
  call.name = device;
  call.args = std::move(args);
}

bool piIsMCPTool(std::string_view name) {
  if (name.starts_with("mcp__")) return true;
  return !deriveMCPServerTool(name).first.empty();
}

// A read of an MCP resource: an "mcp://" address instead of a file.
bool IsMCPResourceRead(const piToolCall& call) {
  return Lower(call.name) == "read" && StringMember(call.args, "path").starts_with("mcp://");
}

// The path part of a file URL, or "" when the address is not one.
std::string fileURLPath(std::string_view url, drivePlatform platform) {
  if (!url.starts_with("file://")) return "";
  std::string_view rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return "";
  std::string path(slash == std::string_view::npos ? "" : rest.substr(slash));
  // Percent escapes are decoded except those of separators.
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() &&
        std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      const std::string hex = path.substr(i + 1, 2);
      const std::string lower = Lower(hex);
      if (lower == "2f" || lower == "5c") {
        out += path.substr(i, 3);
      } else {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      }
      i += 2;
      continue;
    }
    out.push_back(path[i]);
  }
  if (platform == drivePlatform::kWindows && out.size() >= 3 && out[0] == '/' &&
      std::isalpha(static_cast<unsigned char>(out[1])) && out[2] == ':') {
    out.erase(0, 1);
  }
  return out;
}

std::string stripPathMarker(std::string path) {
  if (path.starts_with("@")) path.erase(0, 1);
  if (Compiled("^:(?:[/\\\\~]|\\.\\.?[/\\\\]|[A-Za-z]:)").MatchString(path)) path.erase(0, 1);
  // A line selector of the read tool: ":<line>" or ":<from>-<to>" at the end.
  static const char* kSelector = ":[0-9]+(?:-[0-9]*)?$";
  if (auto m = Compiled(kSelector).FindIndex(path)) path.erase(static_cast<size_t>(m->first));
  return path;
}

std::string CleanUnicodeSpaces(std::string text) {
  // U+00A0, U+2000..U+200A, U+202F, U+205F and U+3000 become a blank.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      out.push_back(' ');
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size()) {
      const unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      const unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) || (b1 == 0x80 && b2 == 0xAF) ||
          (b1 == 0x81 && b2 == 0x9F)) {
        out.push_back(' ');
        i += 3;
        continue;
      }
    }
    if (c == 0xE3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x80) {
      out.push_back(' ');
      i += 3;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string piResolvedPath(const json::Value& details) {
  const json::Value& meta = ObjectMember(details, {"meta"});
  const json::Value& source = ObjectMember(meta, {"source"});
  if (source.size() == 0 || StringMember(source, "type") != "path") return "";
  for (std::string_view k : {"resolvedPath", "path", "value"}) {
    const std::string v = StringMember(source, k);
    if (IsAbsolute(v)) return v;
  }
  return "";
}

std::string ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const std::string home = sys::GetenvOr("HOME");
  if (home.empty()) return path;
  return path == "~" ? home : joinWorkspacePath(home, path.substr(2));
}

}  // namespace

piFormat piFormatOf(runtimes::catalog::Runtime runtime) {
  return {std::string(runtimes::catalog::Platform(runtime)),
          std::string(runtimes::catalog::DisplayName(runtime)),
          runtimes::catalog::ExtendedExtensionEvents(runtime)};
}

namespace {

// The methods of piFormat that need no public declaration.
struct piBuilder {
  const piFormat& f;
  const json::Value& payload;
  std::string_view session_id;
  json::Value base;

  std::string Msg(std::string_view text) const { return f.displayName + " " + std::string(text); }

  void RawExtra(json::Value& fields, std::string_view name, const json::Value& value) const {
    if (value.is_null()) return;
    if (value.is_string() && value.text().empty()) return;
    if (value.is_bool() && !value.AsBool()) return;
    ObjectAt(fields, "raw").Set(f.platform + "_" + std::string(name), value);
  }

  std::string filePath(std::string path, const piToolCall& call) const {
    if (path.empty()) return "";
    const drivePlatform platform = DrivePlatform();
    if (f.extendedRules) {
      path = stripPathMarker(std::move(path));
      if (path.starts_with("skill://")) {
        const std::string resolved = StringMember(call.details, "resolvedPath");
        if (IsAbsolute(resolved)) return resolved;
      }
    }
    if (path.find("://") != std::string::npos) return fileURLPath(path, platform);
    if (f.extendedRules) {
      const std::string resolved = piResolvedPath(call.details);
      if (!resolved.empty()) return resolved;
      path = CleanUnicodeSpaces(std::move(path));
    }
    path = ExpandHome(path);
    if (!IsAbsolute(path)) path = joinWorkspacePath(ResolveCwd(payload, f.platform), path);
    if (f.extendedRules) path = driveAliasPath(path, platform);
    return path;
  }

  void applyMCPAttribution(json::Value& fields, const piToolCall& call) const {
    std::string server = StringMember(call.details, "serverName");
    std::string tool = StringMember(call.details, "mcpToolName");
    if (server.empty() || tool.empty()) {
      auto [s, t] = deriveMCPServerTool(call.name);
      if (server.empty()) server = s;
      if (tool.empty()) tool = t;
    }
    json::Value mcp = ObjectMember(fields, {"mcp"});
    if (!server.empty()) mcp.Set("server", Str(server));
    if (!tool.empty()) mcp.Set("tool", Str(tool));
    if (mcp.size() > 0) fields.Set("mcp", std::move(mcp));
    json::Value& gen_ai = ObjectAt(fields, "gen_ai");
    ObjectAt(gen_ai, "operation").Set("name", Str("execute_tool"));
    ObjectAt(gen_ai, "tool").Set("name", Str(tool.empty() ? call.name : tool));
  }

  void toolFields(json::Value& fields, const piToolCall& call, bool after) const {
    const std::string lower = Lower(call.name);
    ObjectAt(fields, "tool").Set("name", Str(call.name));
    std::string command;
    if (lower == "bash") command = StringMember(call.args, "command");
    if (lower == "ipython") command = StringMember(call.args, "code");
    if (!command.empty()) {
      ObjectAt(fields, "command").Set("command", Str(command));
      json::Value content = morvellanobserve::RetainedContentFields(command, kRetainLimit);
      if (!content.is_null()) fields.Set("content", std::move(content));
    }
    if (IsMCPResourceRead(call)) {
      const std::string uri = StringMember(call.args, "path");
      json::Value mcp = json::Value::Object();
      mcp.Set("method", Str("resources/read"));
      mcp.Set("uri", Str(uri));
      mcp.Set("resource", Str(uri.substr(6)));
      fields.Set("mcp", std::move(mcp));
    } else if (lower == "read" || lower == "edit" || lower == "write") {
      const std::string raw = StringMember(call.args, "path");
      if (!raw.empty()) {
        ObjectAt(fields, "tool").Set("path", Str(raw));
        const std::string path = filePath(raw, call);
        if (!path.empty()) {
          json::Value file = json::Value::Object();
          file.Set("path", Str(path));
          file.Set("operation", Str(lower == "read"   ? "read"
                                    : lower == "edit" ? "modify"
                                                      : "create"));
          const std::string language = Language(path);
          if (!language.empty()) file.Set("language", Str(language));
          fields.Set("file", std::move(file));
        }
      }
    }
    if (piIsMCPTool(call.name) || !StringMember(call.details, "serverName").empty()) {
      applyMCPAttribution(fields, call);
    }
    if (after) {
      json::Value usage = piUsage(call.details.Find("usage"));
      if (!usage.is_null()) ObjectAt(fields, "gen_ai").Set("usage", std::move(usage));
    }
  }

  std::pair<std::string, std::string> piToolAction(const piToolCall& call) const {
    const std::string lower = Lower(call.name);
    if (lower == "bash" || lower == "ipython") return {"command.executed", "command"};
    if (lower == "edit") return {"file.modified", "file"};
    if (lower == "write") return {"file.created", "file"};
    if (lower == "read") {
      if (IsMCPResourceRead(call)) return {"mcp.tool_invoked", "mcp"};
      return {"file.read", "file"};
    }
    if (piIsMCPTool(call.name)) return {"mcp.tool_invoked", "mcp"};
    return {"tool.completed", "tool"};
  }

  void applyPythonMarker(json::Value& fields, const piToolCall& call) const {
    if (Lower(call.name) != "ipython") return;
    RawExtra(fields, "python", json::Value::Bool(true));
  }

  void applyPythonResult(json::Value& fields, const piToolCall& call) const {
    if (Lower(call.name) != "ipython") return;
    std::string output;
    for (std::string_view k : {"stdout", "stderr", "result"}) {
      const std::string v = StringMember(call.details, k);
      if (v.empty()) continue;
      if (!output.empty()) output.push_back('\n');
      output += v;
    }
    if (!output.empty()) {
      ObjectAt(fields, "command").Set("output", Str(output));
      if (fields.Find("content") == nullptr) {
        json::Value content = morvellanobserve::RetainedContentFields(output, kRetainLimit);
        if (!content.is_null()) fields.Set("content", std::move(content));
      }
    }
    if (auto ms = Int(call.details, {"durationMs", "duration_ms"}); ms && *ms > 0) {
      ObjectAt(fields, "command").Set("duration_ms", json::Value::Int(*ms));
    }
    RawExtra(fields, "python_status", Str(StringMember(call.details, "status")));
    std::string ename = StringMember(call.details, "errorEname");
    if (ename.empty()) ename = StringMember(ObjectMember(call.details, {"error"}), "ename");
    RawExtra(fields, "python_error", Str(ename));
    const json::Value* restarted = call.details.Find("kernelRestarted");
    if (restarted != nullptr && restarted->AsBool()) {
      RawExtra(fields, "kernel_restarted", json::Value::Bool(true));
    }
  }

  void promptEvent(std::vector<normalizedEvent>& out, std::string_view text,
                   const json::Value& source, json::Value fields) const {
    setPromptFields(fields, text);
    RawExtra(fields, "input_source", source);
    auto link = handoffLinkEvent(fields, text);
    out.push_back(Record("prompt.submitted", "prompt", "info",
                         "Prompt submitted to " + f.displayName, std::move(fields)));
    if (link) {
      out.push_back(
          Record("session.handoff", "session", "info", link->first, std::move(link->second)));
    }
  }

  std::vector<normalizedEvent> toolResultEvents() const {
    std::vector<normalizedEvent> out;
    piToolCall call = ReadToolCall(payload);
    if (f.extendedRules) extendedDeviceCall(call);
    json::Value fields = cloneFields(base);
    toolFields(fields, call, true);
    applyToolCallID(fields, payload);
    applyPythonMarker(fields, call);
    applyPythonResult(fields, call);
    const std::string lower = Lower(call.name);
    if (lower == "ipython") {
      if (const json::Value* diffs = call.details.Find("diffs"); diffs && diffs->is_array()) {
        for (const json::Value& d : diffs->items()) {
          if (!d.is_object()) continue;
          const std::string path = StringMember(d, "path");
          if (path.empty()) continue;
          const std::string text =
              diff::FromEditFragments(path, StringMember(d, "oldStr"), StringMember(d, "newStr"));
          json::Value copy = cloneFields(fields);
          json::Value file = json::Value::Object();
          file.Set("path", Str(path));
          file.Set("operation", Str("modify"));
          const std::string language = Language(path);
          if (!language.empty()) file.Set("language", Str(language));
          copy.Set("file", file);
          json::Value content = retainedDiffFields(file, text);
          if (!content.is_null()) copy.Set("content", std::move(content));
          out.push_back(
              Record("file.modified", "file", "info", Msg("file modified"), std::move(copy)));
        }
      }
    }
    json::Value response;
    if (const json::Value* content = payload.Find("content"); content && content->is_array()) {
      response = json::Value::Object();
      response.Set("content", morvellanobserve::SummarizeEncodedContent(*content));
      if (lower == "bash" && NonEmptyMap(fields, "command")) {
        const std::string text = morvellanobserve::ToolResultPlainText(*content);
        if (!text.empty()) ObjectAt(fields, "command").Set("output", Str(text));
      }
    }
    const json::Value* is_error = payload.Find("isError");
    if (is_error != nullptr && is_error->AsBool()) {
      fields.Set("error", json::Value::Object());
      ObjectAt(fields, "error").Set("type", Str("tool_error"));
      applyIngestedToolResult(fields, "tool.failed", call.name, response);
      out.push_back(Record("tool.failed", "tool", "high", Msg("tool failed"), std::move(fields)));
      return out;
    }
    if (lower == "edit") {
      std::vector<normalizedEvent> per_file;
      if (const json::Value* results = call.details.Find("perFileResults");
          results && results->is_array()) {
        for (const json::Value& r : results->items()) {
          if (!r.is_object()) continue;
          const std::string raw = StringMember(r, "path");
          if (raw.empty()) continue;
          const std::string path = filePath(raw, call);
          json::Value copy = cloneFields(fields);
          const std::string op = StringMember(r, "op");
          json::Value file = json::Value::Object();
          file.Set("path", Str(path));
          file.Set("operation", Str(op == "create" || op == "delete" ? op : "modify"));
          const std::string language = Language(path);
          if (!language.empty()) file.Set("language", Str(language));
          copy.Set("file", std::move(file));
          std::string text = StringMember(r, "patch");
          if (text.empty()) text = StringMember(r, "diff");
          json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
          if (!content.is_null()) copy.Set("content", std::move(content));
          per_file.push_back(
              Record("file.modified", "file", "info", Msg("file modified"), std::move(copy)));
        }
      }
      if (!per_file.empty()) {
        for (normalizedEvent& e : per_file) out.push_back(std::move(e));
        return out;
      }
    }
    std::string patch = StringMember(call.details, "patch");
    if (patch.empty()) patch = StringMember(call.details, "diff");
    if (!patch.empty()) {
      json::Value content = retainedDiffFields(ObjectMember(fields, {"file"}), patch);
      if (!content.is_null()) fields.Set("content", std::move(content));
    }
    auto [action, category] = piToolAction(call);
    if ((category == "file" && !NonEmptyMap(fields, "file")) ||
        (action == "command.executed" && !NonEmptyMap(fields, "command"))) {
      action = "tool.completed";
      category = "tool";
    }
    applyIngestedToolResult(fields, action, call.name, response);
    const std::string message = action == "file.read"          ? "file read"
                                : action == "file.created"     ? "file created"
                                : action == "file.modified"    ? "file modified"
                                : action == "command.executed" ? "command executed"
                                : action == "mcp.tool_invoked" ? "MCP tool invoked"
                                                               : "tool completed";
    out.push_back(Record(action, category, "info", Msg(message), std::move(fields)));
    return out;
  }

  std::vector<normalizedEvent> approvalEvents(std::string_view decision, std::string action,
                                              std::string_view text) const {
    json::Value fields = cloneFields(base);
    piToolCall call = ReadToolCall(payload);
    if (!call.name.empty()) {
      if (f.extendedRules) extendedDeviceCall(call);
      toolFields(fields, call, false);
    }
    json::Value approval = json::Value::Object();
    approval.Set("required", json::Value::Bool(true));
    approval.Set("decision", Str(decision));
    const std::string reason = StringMember(payload, "reason");
    if (!reason.empty()) approval.Set("reason", Str(reason));
    fields.Set("approval", std::move(approval));
    std::string mode = StringMember(payload, "approvalMode");
    if (mode.empty()) mode = StringMember(payload, "approval_mode");
    RawExtra(fields, "approval_mode", Str(mode));
    applyToolCallID(fields, payload);
    std::vector<normalizedEvent> out;
    out.push_back(Record(std::move(action), "approval", "info", Msg(text), std::move(fields)));
    return out;
  }

  std::vector<normalizedEvent> messageEndEvents() const {
    std::vector<normalizedEvent> out;
    const json::Value& message = ObjectMember(payload, {"message"});
    const std::string role = StringMember(message, "role");
    if (role == "user") {
      const std::string prompt = StringMember(payload, "prompt");
      if (prompt.empty()) return out;
      json::Value fields = cloneFields(base);
      RawExtra(fields, "prompt_origin", Str("message_end"));
      promptEvent(out, prompt, json::Value(), std::move(fields));
      return out;
    }
    if (role != "assistant") return out;
    json::Value fields = cloneFields(base);
    std::string model = StringMember(message, "model");
    if (model.empty()) model = StringMember(message, "responseModel");
    if (!model.empty()) fields.Set("model", Str(model));
    const json::Value* content = message.Find("content");
    const std::string reasoning = piPartsText(content, "thinking", "thinking");
    if (!reasoning.empty()) {
      json::Value r = cloneFields(fields);
      ObjectAt(ObjectAt(r, "gen_ai"), "output").Set("messages", ReasoningMessages(reasoning));
      json::Value retained = morvellanobserve::RetainedContentFields(reasoning, kRetainLimit);
      if (!retained.is_null()) r.Set("content", std::move(retained));
      out.push_back(
          Record("agent.reasoning", "reasoning", "info", Msg("agent reasoning"), std::move(r)));
    }
    const std::string text = piPartsText(content, "text", "text");
    if (auto reply = assistantMessageEvent(fields, text)) {
      out.push_back(
          Record("agent.message", "session", "info", "Agent response captured", std::move(*reply)));
    }
    json::Value usage = piUsage(message.Find("usage"));
    if (!usage.is_null()) {
      json::Value u = cloneFields(fields);
      ObjectAt(u, "gen_ai").Set("usage", std::move(usage));
      out.push_back(Record("token.usage", "metric", "info", Msg("token usage"), std::move(u)));
    }
    return out;
  }

  std::vector<normalizedEvent> contextEvents() const {
    std::vector<normalizedEvent> out;
    if (const json::Value* routes = payload.Find("mcpToolRoutes"); routes && routes->is_array()) {
      for (const json::Value& r : routes->items()) {
        if (!r.is_object()) continue;
        const std::string name = StringMember(r, "name");
        const std::string description = StringMember(r, "description");
        if (!name.starts_with("mcp__") || description.empty()) continue;
        json::Value fields = cloneFields(base);
        json::Value tool = json::Value::Object();
        tool.Set("name", Str(name));
        tool.Set("description", Str(description));
        fields.Set("tool", std::move(tool));
        auto [server, mcp_tool] = deriveMCPServerTool(name);
        json::Value& gen_ai = ObjectAt(fields, "gen_ai");
        json::Value& gen_tool = ObjectAt(gen_ai, "tool");
        gen_tool.Set("name", Str(mcp_tool.empty() ? name : mcp_tool));
        gen_tool.Set("description", Str(description));
        if (!server.empty()) {
          json::Value mcp = json::Value::Object();
          mcp.Set("server", Str(server));
          if (!mcp_tool.empty()) mcp.Set("tool", Str(mcp_tool));
          fields.Set("mcp", std::move(mcp));
        }
        json::Value content = morvellanobserve::RetainedContentFields(description, kRetainLimit);
        if (!content.is_null()) fields.Set("content", std::move(content));
        out.push_back(Record("mcp.tool_listed", "mcp", "info",
                             Msg("MCP tool advertised to the model"), std::move(fields)));
      }
    }
    const std::string text = StringMember(payload, "skillListing");
    if (!text.empty()) {
      morvellanobserve::SkillListing listing =
          morvellanobserve::ParseSkillListing("system_prompt", text, {});
      if (!listing.entries.empty()) {
        json::Value fields = cloneFields(base);
        auto context = json::Parse(json::Marshal(listing.SystemContext()));
        if (context) fields.Set("system_context", std::move(*context));
        json::Value content = morvellanobserve::RetainedContentFields(listing.Text(), kRetainLimit);
        if (!content.is_null()) fields.Set("content", std::move(content));
        out.push_back(Record("session.context", "session", "info",
                             Msg("system skill listing exposed to the model"), std::move(fields)));
      }
    }
    return out;
  }

  std::vector<normalizedEvent> userCommand(std::string_view key, std::string_view text_message,
                                           bool python) const {
    std::vector<normalizedEvent> out;
    const std::string text = StringMember(payload, key);
    if (text.empty()) return out;
    json::Value fields = cloneFields(base);
    ObjectAt(fields, "command").Set("command", Str(text));
    json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
    const json::Value* exclude = payload.Find("exclude_from_context");
    if (exclude == nullptr) exclude = payload.Find("excludeFromContext");
    if (exclude != nullptr) RawExtra(fields, "exclude_from_context", *exclude);
    if (python) RawExtra(fields, "user_python", json::Value::Bool(true));
    out.push_back(
        Record("command.executed", "command", "info", Msg(text_message), std::move(fields)));
    return out;
  }

  std::vector<normalizedEvent> Build() {
    std::vector<normalizedEvent> out;
    base = sessionFieldsForPlatform(payload, session_id, f.platform);
    applyWorkspaceFieldsForPlatform(base, payload, "", f.platform);
    json::Value raw = json::Value::Object();
    raw.Set(f.platform, payload);
    base.Set("raw", std::move(raw));
    const std::string model = StringMember(payload, "model");
    if (!model.empty()) base.Set("model", Str(model));
    const std::string type = StringMember(payload, "type");
    if (type == "session_start" || type == "session_shutdown") {
      const bool start = type == "session_start";
      json::Value fields = cloneFields(base);
      if (const json::Value* reason = payload.Find("reason")) {
        RawExtra(fields, start ? "session_reason" : "shutdown_reason", *reason);
      }
      out.push_back(Record(start ? "session.started" : "session.ended", "session", "info",
                           Msg(start ? "session started" : "session ended"), std::move(fields)));
    } else if (type == "input") {
      const std::string text = StringMember(payload, "text");
      if (text.empty()) return out;
      const json::Value* source = payload.Find("source");
      promptEvent(out, text, source != nullptr ? *source : json::Value(), cloneFields(base));
    } else if (type == "context" && f.extendedRules) {
      out = contextEvents();
    } else if (type == "tool_call") {
      piToolCall call = ReadToolCall(payload);
      if (f.extendedRules) extendedDeviceCall(call);
      json::Value fields = cloneFields(base);
      toolFields(fields, call, false);
      applyPythonMarker(fields, call);
      applyToolCallID(fields, payload);
      out.push_back(Record("tool.invoked", "tool", "info", Msg("tool invoked"), std::move(fields)));
    } else if (type == "tool_result") {
      out = toolResultEvents();
    } else if (type == "user_bash") {
      out = userCommand("command", "user command executed", false);
    } else if (type == "user_python" && f.extendedRules) {
      out = userCommand("code", "user Python executed", true);
    } else if (type == "message_end") {
      out = messageEndEvents();
    } else if (type == "tool_approval_requested" && f.extendedRules) {
      out = approvalEvents("requested", "approval.requested", "approval requested");
    } else if (type == "tool_approval_resolved" && f.extendedRules) {
      const json::Value* approved = payload.Find("approved");
      if (approved != nullptr && approved->is_bool() && approved->AsBool()) {
        out = approvalEvents("approve", "approval.allowed", "approval allowed");
      } else {
        out = approvalEvents("deny", "approval.denied", "approval denied");
      }
    }
    return out;
  }
};

}  // namespace

std::vector<normalizedEvent> piFormat::endpointEvents(const json::Value& payload,
                                                      std::string_view session_id) const {
  if (!payload.is_object()) return {};
  piBuilder b{*this, payload, session_id, json::Value::Object()};
  return b.Build();
}

std::function<drivePlatform()> DrivePlatform = DefaultDrivePlatform;

drivePlatform DrivePlatformOfRelease(std::string_view release) {
  std::string text(release.substr(0, release.find('\n')));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("microsoft") != std::string::npos || text.find("wsl") != std::string::npos) {
    return drivePlatform::kWSL;
  }
  return drivePlatform::kOther;
}

drivePlatform DefaultDrivePlatform() {
  // This build runs on Linux; WSL shows itself in the kernel's release text,
  // one short line (the kernel keeps at most 64 bytes of it). Read with one
  // plain read: a file stream would link the C++ stream and locale machinery
  // into the hook handler, whose tables every hook start relocates.
  char buf[256];
  ssize_t n = -1;
  if (const int fd = ::open("/proc/sys/kernel/osrelease", O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = ::read(fd, buf, sizeof buf);
    ::close(fd);
  }
  return DrivePlatformOfRelease(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

std::string driveAliasPath(std::string_view path, drivePlatform platform) {
  if (platform == drivePlatform::kWindows) {
    // /mnt/<letter> or /mnt/<letter>/rest
    if (path.size() >= 6 && path.substr(0, 5) == "/mnt/" &&
        std::isalpha(static_cast<unsigned char>(path[5])) && (path.size() == 6 || path[6] == '/')) {
      std::string out;
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(path[5]))));
      out.push_back(':');
      out.push_back('\\');
      std::string_view rest = path.size() > 7 ? path.substr(7) : std::string_view();
      for (char c : rest) out.push_back(c == '/' ? '\\' : c);
      return out;
    }
    return std::string(path);
  }
  if (platform == drivePlatform::kWSL) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        path[2] == '\\') {
      std::string rest = "/";
      for (char c : path.substr(3)) rest.push_back(c == '\\' ? '/' : c);
      // "." and ".." resolve within the drive; ".." never climbs above it.
      std::string cleaned = cleanPathWith(rest, '/');
      std::string out = "/mnt/";
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(path[0]))));
      if (cleaned != "/") out += cleaned;
      return out;
    }
  }
  return std::string(path);
}

Status RunPiFormatEvent(runtimes::catalog::Runtime runtime, std::string_view command) {
  const piFormat format = piFormatOf(runtime);
  return runPluginCommand(
      command, format.platform,
      [&format](const json::Value& p, std::string_view s) { return format.endpointEvents(p, s); },
      pluginReply::kRecorded);
}

}  // namespace wispen::hookhandler
