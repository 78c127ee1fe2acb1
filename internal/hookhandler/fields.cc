// Field builders of the hook handler.
#include "internal/hookhandler/fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <charconv>

#include "internal/hookhandler/git/git.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace catalog = runtimes::catalog;

namespace {

using detail::MergeSection;
using detail::ObjectAt;

using detail::kRetainLimit;

using detail::Lower;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

using detail::Obj;
using detail::Str;

// An object of the given text members, empty ones left out.
json::Value TextObject(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value o = Obj();
  for (const auto& [k, v] : members) {
    if (!v.empty()) o.Set(k, Str(v));
  }
  return o;
}

bool NonEmptyObject(const json::Value* v) {
  return v != nullptr && v->is_object() && v->size() > 0;
}

json::Value MessageList(std::string_view role, std::string_view text) {
  json::Value part = Obj();
  part.Set("type", Str("text"));
  part.Set("content", Str(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value msg = Obj();
  msg.Set("role", Str(role));
  msg.Set("parts", std::move(parts));
  json::Value list = json::Value::Array();
  list.Append(std::move(msg));
  return list;
}

using detail::Language;

const json::Value& Null() {
  static const auto* v = new json::Value();
  return *v;
}

std::optional<int64_t> IntOf(const json::Value& v) {
  if (v.is_number()) {
    if (auto i = v.AsInt64()) return *i;
    if (auto d = v.AsDouble(); d && std::isfinite(*d)) return static_cast<int64_t>(std::trunc(*d));
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view t = sys::TrimSpace(v.text());
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) return n;
  }
  return std::nullopt;
}

}  // namespace

std::string normalizeToolString(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "";
  std::string text;
  switch (value->kind()) {
    case json::Kind::kString:
      text = value->text();
      break;
    case json::Kind::kNumber:
      text = value->text();
      break;
    case json::Kind::kBool:
      text = value->AsBool() ? "true" : "false";
      break;
    default:
      text = json::Encode(*value);
  }
  std::string_view t = sys::TrimSpace(text);
  if (t.empty() || t == "<nil>") return "";
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string_view inner = t.substr(1, t.size() - 2);
    if (!Contains(inner, "\"")) return std::string(sys::TrimSpace(inner));
  }
  return std::string(t);
}

std::string firstToolString(const json::Value& object,
                            std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return "";
  for (std::string_view k : keys) {
    std::string v = normalizeToolString(object.Find(k));
    if (!v.empty()) return v;
  }
  return "";
}

std::string firstToolStringAcross(std::initializer_list<const json::Value*> objects,
                                  std::initializer_list<std::string_view> keys) {
  for (const json::Value* o : objects) {
    if (o == nullptr) continue;
    std::string v = firstToolString(*o, keys);
    if (!v.empty()) return v;
  }
  return "";
}

std::optional<int64_t> firstToolIntAcross(std::initializer_list<const json::Value*> objects,
                                          std::initializer_list<std::string_view> keys) {
  for (const json::Value* o : objects) {
    if (o == nullptr || !o->is_object()) continue;
    for (std::string_view k : keys) {
      const json::Value* v = o->Find(k);
      if (v == nullptr) continue;
      if (auto n = IntOf(*v)) return n;
    }
  }
  return std::nullopt;
}

json::Value resolveToolInput(const json::Value& payload) {
  if (!payload.is_object()) return Obj();
  if (const json::Value* args = detail::Path(payload, {"toolCall", "args"});
      args != nullptr && args->is_object()) {
    return *args;
  }
  for (std::string_view k : {"tool_input", "toolInput", "toolArgs"}) {
    const json::Value* v = payload.Find(k);
    if (v == nullptr) continue;
    if (v->is_object()) return *v;
    if (k == "toolArgs" && v->is_string()) {
      auto parsed = json::Parse(v->text());
      if (parsed && parsed->is_object()) return *parsed;
    }
  }
  return Obj();
}

json::Value resolveToolResponse(const json::Value& payload, std::string_view platform) {
  if (!payload.is_object()) return Null();
  if (json::Value own = runtimeToolResponse(platform, payload); !own.is_null()) return own;
  for (std::string_view k : {"tool_response", "toolResponse", "toolResult"}) {
    const json::Value* v = payload.Find(k);
    if (v != nullptr && v->is_object()) return *v;
  }
  if (json::Value own = runtimeToolOutput(platform, payload); !own.is_null()) return own;
  if (const json::Value* v = payload.Find("tool_response")) {
    if (v->is_array()) {
      json::Value o = Obj();
      o.Set("content", morvellanobserve::SummarizeEncodedContent(*v));
      return o;
    }
    if (v->is_string() && !v->text().empty()) return TextObject({{"result", v->text()}});
  }
  return Null();
}

json::Value sessionFieldsForPlatform(const json::Value& payload, std::string_view session_id,
                                     std::string_view platform) {
  json::Value fields = Obj();
  const std::string cwd = ResolveCwd(payload, platform);
  json::Value session = TextObject({{"id", std::string(session_id)}, {"working_directory", cwd}});
  if (session.size() > 0) fields.Set("session", std::move(session));
  if (!cwd.empty()) fields.Set("repository", Str(cwd));
  return fields;
}

std::string resolveBranch(const json::Value& payload, std::string_view dir) {
  std::string b = detail::StringMember(payload, "branch");
  if (b.empty()) b = detail::StringMember(payload, "git_branch");
  if (!b.empty()) return b;
  if (dir.empty()) return "";
  const std::string off = Lower(sys::TrimSpace(sys::GetenvOr("WISPEN_DISABLE_GIT_METADATA")));
  if (off == "1" || off == "yes" || off == "true") return "";
  return git::CurrentBranch(dir);
}

void applyWorkspaceFieldsForPlatform(json::Value& fields, const json::Value& payload,
                                     std::string_view fallback_dir, std::string_view platform) {
  std::string cwd = ResolveCwd(payload, platform);
  if (cwd.empty()) cwd = std::string(fallback_dir);
  if (!cwd.empty()) {
    MergeSection(fields, "session", TextObject({{"working_directory", cwd}}));
    if (detail::StringMember(fields, "repository").empty()) fields.Set("repository", Str(cwd));
  }
  if (detail::StringMember(fields, "branch").empty()) {
    std::string branch = resolveBranch(payload, cwd);
    if (!branch.empty()) fields.Set("branch", Str(branch));
  }
}

std::string fileOperation(std::string_view tool_name, const json::Value& arguments) {
  if (auto op = runtimeFileOperation(Run().platform, tool_name, arguments)) return *op;
  const std::string n = Lower(tool_name);
  for (std::string_view w : {"read", "view", "list", "grep", "search"}) {
    if (Contains(n, w)) return "read";
  }
  if (Contains(n, "write") || Contains(n, "create")) return "create";
  if (Contains(n, "edit") || Contains(n, "patch")) return "modify";
  return "";
}

bool isFileEditTool(std::string_view p, std::string_view name) {
  if (auto edit = runtimeIsFileEditTool(p, name, Null())) return *edit;
  const std::string n = Lower(name);
  return name == "Write" || name == "Edit" || name == "MultiEdit";
}

std::string_view fileEditAction(std::string_view operation) {
  return operation == "create" ? "file.created" : "file.modified";
}

std::string editOperation(std::string_view tool_name, const json::Value& arguments,
                          const json::Value& response) {
  if (response.is_object()) {
    const std::string type = Lower(sys::TrimSpace(detail::StringMember(response, "type")));
    if (type == "create") return "create";
    if (type == "update") return "modify";
  }
  // A tool that may overwrite (a "write") is no creation unless its runtime
  // says so; a tool named for creating is.
  if (auto op = runtimeFileOperation(Run().platform, tool_name, arguments)) {
    return *op == "create" ? "create" : "";
  }
  return Contains(Lower(tool_name), "create") ? "create" : "";
}

std::string actionForTool(std::string_view hook_event, std::string_view tool_name,
                          const json::Value& arguments) {
  const std::string& platform = Run().platform;
  const std::string n = Lower(tool_name);
  if (runtimeFailureEvent(platform, hook_event)) return "tool.failed";
  if (auto action = runtimeToolAction(platform, tool_name, arguments, Null())) return *action;
  if (Contains(n, "mcp")) return "mcp.tool_invoked";
  if (n == "bash" || Contains(n, "shell") || Contains(n, "terminal") || Contains(n, "command")) {
    return "command.executed";
  }
  if (Contains(n, "read")) return "file.read";
  if (isFileEditTool(platform, tool_name) || hook_event == "afterFileEdit") return "file.modified";
  return "tool.invoked";
}

std::pair<std::string, std::string> deriveMCPServerTool(std::string_view name) {
  std::string_view t = sys::TrimSpace(name);
  if (Lower(t.substr(0, 4)) == "mcp:") return {"", std::string(sys::TrimSpace(t.substr(4)))};
  if (t.substr(0, 5) == "mcp__") {
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    for (;;) {
      size_t at = rest.find("__");
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 2);
    }
    if (parts.size() >= 3) {
      std::string tool;
      for (size_t i = 2; i < parts.size(); ++i) {
        if (i > 2) tool += "__";
        tool += parts[i];
      }
      return {std::string(parts[1]), tool};
    }
  }
  return {"", ""};
}

json::Value mcpToolFields(std::string_view tool_name, const json::Value& arguments,
                          const json::Value& response) {
  const json::Value* a = &arguments;
  const json::Value* r = &response;
  auto across = [&](std::initializer_list<std::string_view> keys) {
    return firstToolStringAcross({a, r}, keys);
  };
  const std::string explicit_server =
      across({"mcp_server", "mcp_server_name", "mcp.server", "mcp.server.name"});
  const std::string explicit_tool = across({"mcp_tool", "mcp_tool_name", "mcp.tool", "mcp.tool.name"});
  const std::string explicit_method = across({"mcp.method.name", "mcp_method_name", "mcp_method"});
  const std::string explicit_version = across({"mcp.protocol.version", "mcp_protocol_version"});
  const std::string explicit_resource = across({"mcp.resource.uri", "mcp_resource_uri"});
  const std::string explicit_session = across({"mcp.session.id", "mcp_session_id"});
  bool is_mcp = !explicit_server.empty() || !explicit_tool.empty() || !explicit_method.empty() ||
                !explicit_version.empty() || !explicit_resource.empty() ||
                !explicit_session.empty();
  const std::string& platform = Run().platform;
  const auto runtime_mcp = runtimeMCPServerTool(platform, tool_name);
  if (runtime_mcp) is_mcp = true;
  if (!is_mcp && runtimeMCPByServerName(platform)) {
    is_mcp = !across({"server_name"}).empty() && !across({"tool_name"}).empty();
  }
  if (!is_mcp) {
    if (const std::string_view kind = runtimeMCPResponseKind(platform); !kind.empty())
      is_mcp = firstToolString(response, {"kind"}) == kind;
  }
  if (!is_mcp) is_mcp = Contains(Lower(tool_name), "mcp");
  if (!is_mcp) return Null();
  std::string server = across({"server", "server_name", "mcp_server", "mcp_server_name",
                               "mcp.server", "mcp.server.name"});
  std::string tool = across({"tool", "tool_name", "function_name", "mcp_tool", "mcp_tool_name",
                             "mcp.tool", "mcp.tool.name", "gen_ai.tool.name"});
  if (tool.empty()) tool = across({"name"});
  std::string method =
      across({"mcp.method.name", "mcp_method_name", "mcp_method", "method_name", "method"});
  std::string version = across({"mcp.protocol.version", "mcp_protocol_version", "protocol_version"});
  std::string resource = across({"mcp.resource.uri", "mcp_resource_uri", "resource_uri", "uri"});
  if (runtime_mcp) {
    if (server.empty()) server = runtime_mcp->first;
    if (tool.empty()) tool = runtime_mcp->second;
  }
  if (server.empty() || tool.empty()) {
    auto [s, t] = deriveMCPServerTool(tool_name);
    if (server.empty()) server = s;
    if (tool.empty()) tool = t;
  }
  json::Value out = Obj();
  out.Set("server", Str(server));
  out.Set("tool", Str(tool));
  out.Set("method", TextObject({{"name", method.empty() ? std::string("tools/call") : method}}));
  if (!version.empty()) out.Set("protocol", TextObject({{"version", version}}));
  if (!resource.empty()) out.Set("resource", TextObject({{"uri", resource}}));
  if (!explicit_session.empty()) out.Set("session", TextObject({{"id", explicit_session}}));
  return out;
}

std::string mcpErrorType(const json::Value& response) {
  if (!response.is_object()) return "";
  std::string t = firstToolString(response, {"error.type", "error_type"});
  if (!t.empty()) return t;
  for (std::string_view k : {"isError", "is_error"}) {
    if (Lower(normalizeToolString(response.Find(k))) == "true") return "tool_error";
  }
  if (const json::Value* e = response.Find("error")) {
    if (e->is_bool() ? e->AsBool() : !normalizeToolString(e).empty()) return "tool_error";
  }
  return "";
}

json::Value mcpStandardFields(const json::Value& arguments, const json::Value& response) {
  const json::Value* a = &arguments;
  const json::Value* r = &response;
  auto across = [&](std::initializer_list<std::string_view> keys) {
    return firstToolStringAcross({a, r}, keys);
  };
  json::Value out = Obj();
  std::string error_type = mcpErrorType(response);
  if (error_type.empty()) error_type = across({"error.type", "error_type"});
  if (!error_type.empty()) out.Set("error", TextObject({{"type", error_type}}));
  json::Value jsonrpc = Obj();
  if (auto id = across({"jsonrpc.request.id", "jsonrpc_request_id", "request_id"}); !id.empty())
    jsonrpc.Set("request", TextObject({{"id", id}}));
  if (auto v = across({"jsonrpc.protocol.version", "jsonrpc_protocol_version", "jsonrpc"});
      !v.empty())
    jsonrpc.Set("protocol", TextObject({{"version", v}}));
  if (jsonrpc.size() > 0) out.Set("jsonrpc", std::move(jsonrpc));
  json::Value network = Obj();
  json::Value protocol = TextObject(
      {{"name", Lower(across({"network.protocol.name", "network_protocol_name"}))},
       {"version", across({"network.protocol.version", "network_protocol_version"})}});
  if (protocol.size() > 0) network.Set("protocol", std::move(protocol));
  if (auto t = Lower(across({"network.transport", "network_transport", "transport"})); !t.empty())
    network.Set("transport", Str(t));
  if (network.size() > 0) out.Set("network", std::move(network));
  if (auto code = across({"rpc.response.status_code", "rpc_response_status_code", "status_code"});
      !code.empty()) {
    json::Value rpc = Obj();
    rpc.Set("response", TextObject({{"status_code", code}}));
    out.Set("rpc", std::move(rpc));
  }
  json::Value server = Obj();
  if (auto addr = across({"server.address", "server_address", "serverAddress", "address"});
      !addr.empty())
    server.Set("address", Str(addr));
  if (auto port = firstToolIntAcross({a, r}, {"server.port", "server_port", "serverPort", "port"}))
    server.Set("port", json::Value::Int(*port));
  if (server.size() > 0) out.Set("server", std::move(server));
  return out;
}

json::Value toolFieldsWithResponse(std::string_view tool_name, const json::Value& arguments,
                                   const json::Value& response) {
  json::Value fields = Obj();
  if (!tool_name.empty()) fields.Set("tool", TextObject({{"name", std::string(tool_name)}}));
  const json::Value command_line =
      Str(morvellanobserve::ToolCommandLine(tool_name, arguments));
  const std::string command = normalizeToolString(&command_line);
  if (!command.empty()) {
    fields.Set("command", TextObject({{"command", command}}));
    MergeSection(fields, "tool", TextObject({{"command", command}}));
  }
  const std::string path =
      runtimeToolPath(Run().platform, tool_name, arguments)
          .value_or(firstToolString(arguments, {"file_path", "filePath", "path", "Path",
                                                "AbsolutePath", "absolute_path", "notebook_path",
                                                "DirectoryPath", "dir_path", "SearchPath",
                                                "searchPath"}));
  if (!path.empty()) {
    fields.Set("file", TextObject({{"path", path},
                                   {"operation", fileOperation(tool_name, arguments)},
                                   {"language", Language(path)}}));
    MergeSection(fields, "tool", TextObject({{"path", path}}));
  }
  json::Value mcp = mcpToolFields(tool_name, arguments, response);
  if (mcp.is_object()) {
    json::Value gen_ai = Obj();
    gen_ai.Set("operation", TextObject({{"name", "execute_tool"}}));
    json::Value tool = TextObject({{"name", detail::StringMember(mcp, "tool")}});
    json::Value call = Obj();
    if (arguments.is_object() && arguments.size() > 0) call.Set("arguments", arguments);
    if (!response.is_null() && !(response.is_object() && response.size() == 0))
      call.Set("result", response);
    if (call.size() > 0) tool.Set("call", std::move(call));
    if (tool.size() > 0) gen_ai.Set("tool", std::move(tool));
    fields.Set("mcp", std::move(mcp));
    fields.Set("gen_ai", std::move(gen_ai));
    json::Value standard = mcpStandardFields(arguments, response);
    for (const json::Member& m : standard.members()) fields.Set(m.key, m.value);
  }
  return fields;
}

void applyIngestedToolResult(json::Value& fields, std::string_view action,
                             std::string_view tool_name, const json::Value& response) {
  if (response.is_null() || (response.is_object() && response.size() == 0)) return;
  const std::string target = detail::TextAt(fields, {"tool", "path"});
  if (action != "file.read" && action != "mcp.tool_invoked" &&
      !morvellanobserve::IngestedContentToolName(tool_name) &&
      !(!target.empty() && morvellanobserve::IngestedContentTarget(target))) {
    return;
  }
  if (detail::Path(fields, {"gen_ai", "tool", "call", "result"}) != nullptr) return;
  json::Value& gen_ai = ObjectAt(fields, "gen_ai");
  json::Value& tool = ObjectAt(gen_ai, "tool");
  ObjectAt(tool, "call").Set("result", morvellanobserve::SummarizeFileMedia(response));
  if (tool.Find("name") == nullptr) tool.Set("name", Str(tool_name));
  if (gen_ai.Find("operation") == nullptr) gen_ai.Set("operation", TextObject({{"name", "execute_tool"}}));
  if (fields.Find("content") == nullptr) {
    json::Value content = morvellanobserve::RetainedContentFields(
        morvellanobserve::ToolResultPlainText(response), kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
}

bool applyClaudeBashResult(json::Value& fields, std::string_view tool_name,
                           const json::Value& response) {
  if (Lower(sys::TrimSpace(tool_name)) != "bash" || !response.is_object()) return false;
  const std::string error = detail::StringMember(response, "error");
  std::string output;
  bool failed = false;
  if (!error.empty()) {
    size_t nl = error.find('\n');
    std::string first(sys::TrimSpace(std::string_view(error).substr(0, nl)));
    static const auto* re = new regex::Regex(*regex::Regex::Compile("^Exit code (-?\\d+)$"));
    if (!re->MatchString(first)) return false;
    std::string digits = first.substr(10);
    int64_t code = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    output = nl == std::string::npos ? std::string() : error.substr(nl + 1);
    json::Value& cmd = ObjectAt(fields, "command");
    cmd.Set("exit_code", json::Value::Int(code));
    cmd.Set("output", Str(output));
    failed = true;
  } else {
    std::string out = detail::StringMember(response, "stdout");
    std::string err = detail::StringMember(response, "stderr");
    output = out;
    if (!err.empty()) {
      if (!out.empty() && out.back() != '\n') output.push_back('\n');
      output += err;
    }
    ObjectAt(fields, "command").Set("output", Str(output));
  }
  if (fields.Find("content") == nullptr) {
    json::Value content = morvellanobserve::RetainedContentFields(output, kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  const json::Value* interrupted = response.Find("interrupted");
  const json::Value* is_interrupt = response.Find("is_interrupt");
  if ((interrupted != nullptr && interrupted->AsBool()) ||
      (is_interrupt != nullptr && is_interrupt->AsBool())) {
    ObjectAt(fields, "raw").Set("claude_interrupted", json::Value::Bool(true));
  }
  return failed;
}

void applyToolCallID(json::Value& fields, const json::Value& payload) {
  bool any = false;
  for (std::string_view k : {"tool", "command", "file", "mcp"}) any = any || NonEmptyObject(fields.Find(k));
  if (!any) return;
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(Run().platform);
  std::string id;
  runtimes::catalog::ForEachName(
      runtime ? runtimes::catalog::ToolCallIDMembers(*runtime)
              : runtimes::catalog::kToolCallIDMembers,
      [&](std::string_view k) {
        if (id.empty()) id = firstToolString(payload, {k});
      });
  if (id.empty()) return;
  ObjectAt(ObjectAt(ObjectAt(fields, "gen_ai"), "tool"), "call").Set("id", Str(id));
}

void applyContextSize(json::Value& fields, const json::Value& payload) {
  auto limit = firstToolIntAcross({&payload}, {"gen_ai.context.limit_tokens",
                                               "wispen.gen_ai.context.limit_tokens",
                                               "context_limit", "context_window_size"});
  auto used = firstToolIntAcross({&payload}, {"gen_ai.context.used_tokens",
                                              "wispen.gen_ai.context.used_tokens", "input_tokens",
                                              "context_tokens"});
  if (!limit || !used || *limit <= 0 || *used <= 0) return;
  json::Value& context = ObjectAt(ObjectAt(fields, "gen_ai"), "context");
  context.Set("used_tokens", json::Value::Int(*used));
  context.Set("limit_tokens", json::Value::Int(*limit));
}

json::Value diffFields(std::string_view path, std::string diff) {
  if (path.empty()) return Null();
  json::Value out = Obj();
  out.Set("file", TextObject({{"path", std::string(path)},
                              {"operation", "modify"},
                              {"language", Language(path)}}));
  if (!diff.empty()) {
    json::Value content = morvellanobserve::RetainedOwnDiffFields(std::move(diff), kRetainLimit);
    if (!content.is_null()) out.Set("content", std::move(content));
  }
  return out;
}

void setPromptFields(json::Value& fields, std::string_view text) {
  ObjectAt(fields, "prompt").Set("text", Str(text));
  json::Value& gen_ai = ObjectAt(fields, "gen_ai");
  ObjectAt(gen_ai, "input").Set("messages", MessageList("user", text));
  json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
  if (!content.is_null()) fields.Set("content", std::move(content));
}

std::optional<std::string> newestPromptID(std::string_view text, bool whole) {
  constexpr std::string_view kKey = "\"promptId\"";
  size_t end = text.size();
  while (end > 0) {
    size_t at = text.rfind(kKey, end - 1);
    if (at == std::string_view::npos) break;
    size_t line_start = text.rfind('\n', at);
    if (line_start == std::string_view::npos) {
      if (!whole) return std::nullopt;  // the line may start in an earlier chunk
      line_start = 0;
    } else {
      line_start += 1;
    }
    size_t line_end = text.find('\n', at);
    std::string_view line = text.substr(line_start, line_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : line_end - line_start);
    auto parsed = json::Parse(line);
    if (parsed && parsed->is_object()) {
      std::string id(sys::TrimSpace(detail::StringMember(*parsed, "promptId")));
      if (!id.empty()) return id;
    }
    if (line_start == 0) break;
    end = line_start;
  }
  return whole ? std::optional<std::string>(std::string()) : std::nullopt;
}

std::string claudeTranscriptPromptID(std::string_view path_text) {
  std::string path(sys::TrimSpace(path_text));
  if (path.size() < 6 || Lower(path.substr(path.size() - 6)) != ".jsonl") return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  constexpr off_t kChunk = 64 * 1024;
  constexpr off_t kMost = 1024 * 1024;
  const off_t size = st.st_size;
  const off_t floor = size > kMost ? size - kMost : 0;
  std::string text;
  off_t pos = size;
  std::string result;
  while (pos > floor) {
    off_t from = pos - kChunk > floor ? pos - kChunk : floor;
    std::string chunk(static_cast<size_t>(pos - from), '\0');
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), from);
    if (n != static_cast<ssize_t>(chunk.size())) break;
    text.insert(0, chunk);
    pos = from;
    auto found = newestPromptID(text, pos == 0);
    if (found) {
      result = *found;
      break;
    }
  }
  ::close(fd);
  return result;
}

void applyPromptID(json::Value& fields, const json::Value& payload) {
  if (!detail::TextAt(fields, {"prompt", "id"}).empty()) return;
  std::string id = firstToolString(payload, {"prompt.id", "wispen.prompt.id", "promptId",
                                             "prompt_id", "turn.id", "turn_id", "generation_id"});
  if (id.empty() && PlatformHolds(Run().platform, catalog::PromptIDFromTranscript)) {
    std::string hook = detail::StringMember(payload, "hook_event_name");
    if (hook.empty()) hook = detail::StringMember(payload, "hookEventName");
    static constexpr std::string_view kEvents[] = {
        "Stop",         "StopFailure",  "PreToolUse",    "PostToolUse",
        "PostToolUseFailure", "PreCompact", "PostCompact", "SubagentStart",
        "SubagentStop", "PermissionRequest", "PermissionDenied"};
    bool listed = false;
    for (std::string_view e : kEvents) listed = listed || hook == e;
    if (listed) {
      std::string transcript = detail::StringMember(payload, "transcript_path");
      if (transcript.empty()) transcript = detail::StringMember(payload, "transcriptPath");
      id = claudeTranscriptPromptID(transcript);
    }
  }
  if (!id.empty()) MergeSection(fields, "prompt", TextObject({{"id", id}}));
}

std::optional<std::pair<std::string, json::Value>> handoffLinkEvent(const json::Value& fields,
                                                                    std::string_view prompt_text) {
  auto source = morvellanobserve::ParseHandoffMarker(prompt_text);
  if (!source) return std::nullopt;
  json::Value copy = fields.is_object() ? fields : Obj();
  copy.Erase("prompt");
  copy.Erase("gen_ai");
  copy.Erase("content");
  copy.Set("handoff", TextObject({{"source_harness", source->harness},
                                  {"source_session_id", source->session_id}}));
  return std::make_pair("Session continued from a " + source->harness + " session",
                        std::move(copy));
}

void emitPromptSubmitted(const logging::Logger& logger, const json::Value& payload,
                         const json::Value& fields, std::string_view prompt_text) {
  EmitHookEventWithFidelity(logger, "prompt.submitted", "prompt", "info",
                            "Prompt submitted to agent", "observed", payload, fields);
  if (auto link = handoffLinkEvent(fields, prompt_text)) {
    EmitHookEventWithFidelity(logger, "session.handoff", "session", "info", link->first,
                              "observed", payload, std::move(link->second));
  }
}

std::optional<json::Value> assistantMessageEvent(const json::Value& fields,
                                                 std::string_view text) {
  if (sys::TrimSpace(text).empty()) return std::nullopt;
  json::Value out = fields.is_object() ? fields : Obj();
  json::Value output = Obj();
  output.Set("messages", MessageList("assistant", text));
  json::Value add = Obj();
  add.Set("output", std::move(output));
  MergeSection(out, "gen_ai", add);
  json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
  if (!content.is_null()) out.Set("content", std::move(content));
  return out;
}

void emitAssistantMessage(const logging::Logger& logger, const json::Value& payload,
                          const json::Value& fields, std::string_view text) {
  auto event = assistantMessageEvent(fields, text);
  if (!event) return;
  EmitHookEventWithFidelity(logger, "agent.message", "session", "info", "Agent response captured",
                            "observed", payload, std::move(*event));
}

void recordLocalEdit(evaluationParams edit, const json::Value& payload,
                     const logging::Logger& logger) {
  logger.Info("File edit observed",
              {{"file_path", Str(edit.filePath)}, {"tool_name", Str(edit.toolName)}});
  json::Value fields = edit.extraFields.is_object() ? std::move(edit.extraFields) : Obj();
  json::Value diff = diffFields(edit.filePath, std::move(edit.diffStr));
  if (diff.is_object()) {
    for (json::Member& m : diff.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  }
  if (!edit.fileOperation.empty()) ObjectAt(fields, "file").Set("operation", Str(edit.fileOperation));
  MergeSection(fields, "tool", TextObject({{"name", edit.toolName}, {"path", edit.filePath}}));
  if (!edit.sessionID.empty()) MergeSection(fields, "session", TextObject({{"id", edit.sessionID}}));
  std::string folder;
  if (!edit.filePath.empty()) {
    folder = std::filesystem::path(edit.filePath).parent_path().string();
  }
  applyWorkspaceFieldsForPlatform(fields, payload, folder, Run().platform);
  applyToolCallID(fields, payload);
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(Run().platform);
  if (runtime && runtimes::catalog::RawInEdits(*runtime)) {
    json::Value add = Obj();
    add.Set(std::string(runtimes::catalog::RawPayloadKey(*runtime)), payload);
    MergeSection(fields, "raw", add);
  }
  applyPromptID(fields, payload);
  const std::string_view action = fileEditAction(edit.fileOperation);
  Status s = EndpointEventWithFidelity(logger, action, "file", "info", "File edit observed",
                                       "observed", std::move(fields));
  if (!s) {
    logger.Warn("Failed to write endpoint event",
                {{"error", Str(s.error().Message())}, {"action", Str(action)}});
  }
}

void EmitHookEventWithFidelity(const logging::Logger& logger, std::string_view action,
                               std::string_view category, std::string_view severity,
                               std::string_view message, std::string_view fidelity,
                               const json::Value& payload, json::Value fields) {
  if (!fields.is_object()) fields = Obj();
  const std::string& platform = Run().platform;
  runtimeBeforeRecord(platform, payload);
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(platform);
  const std::string_view raw_key =
      runtime ? runtimes::catalog::RawPayloadKey(*runtime) : std::string_view();
  if (!raw_key.empty()) {
    json::Value add = Obj();
    add.Set(std::string(raw_key), payload);
    MergeSection(fields, "raw", add);
  }
  applyToolCallID(fields, payload);
  applyPromptID(fields, payload);
  applyContextSize(fields, payload);
  if (std::string model = detail::StringMember(payload, "model"); !model.empty()) {
    fields.Set("model", Str(model));
  }
  const std::string cwd = ResolveCwd(payload, platform);
  if (!cwd.empty()) {
    MergeSection(fields, "session", TextObject({{"working_directory", cwd}}));
    fields.Set("repository", Str(cwd));
  }
  if (std::string branch = resolveBranch(payload, cwd); !branch.empty()) {
    fields.Set("branch", Str(branch));
  }
  Status s = EndpointEventWithFidelity(logger, action, category, severity, message, fidelity,
                                       std::move(fields));
  if (!s) {
    logger.Warn("Failed to write endpoint event",
                 {{"error", Str(s.error().Message())}, {"action", Str(action)}});
  }
}

}  // namespace wispen::hookhandler
