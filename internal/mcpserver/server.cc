// Message handling and method dispatch: one JSON-RPC message in, at most one
// answer out, nothing kept between messages.
#include "internal/mcpserver/server.h"

#include "internal/mcpserver/mcpserver_detail.h"
#include "internal/mcpserver/rpc_json.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::mcpserver {

namespace {

constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kServerError = -32000;

// The answer with the id's raw text and either a result's JSON text or an
// error.
std::string Response(std::string_view id, const std::string* result, const RpcError* error) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Raw(id.empty() ? std::string_view("null") : id);
  if (result) {
    w.Key("result");
    w.Raw(*result);
  }
  if (error) {
    w.Key("error");
    w.Raw(json::Marshal(*error));
  }
  w.EndObject();
  return w.Take();
}

std::string ErrorResponse(std::string_view id, int64_t code, std::string message) {
  RpcError error{code, std::move(message)};
  return Response(id, nullptr, &error);
}

// A member that must be text when present (null counts as absent).
bool TextOrAbsent(const json::Value& request, std::string_view key) {
  const json::Value* v = request.Find(key);
  return !v || v->is_null() || v->is_string();
}

std::string InitializeResult(std::string_view version) {
  json::Value capabilities = json::Value::Object();
  capabilities.Set("prompts", json::Value::Object());
  capabilities.Set("tools", json::Value::Object());
  json::Value info = json::Value::Object();
  info.Set("name", json::Value::String(std::string(kServerName)));
  info.Set("version", json::Value::String(std::string(version)));
  json::Value result = json::Value::Object();
  result.Set("capabilities", std::move(capabilities));
  result.Set("protocolVersion", json::Value::String(std::string(kProtocolVersion)));
  result.Set("serverInfo", std::move(info));
  return json::Encode(result);
}

}  // namespace

std::string LineTooLongAnswer() {
  return ErrorResponse("", kInvalidRequest,
                       fmt::format("invalid request: {} (the limit is {} bytes)",
                                   ErrLineTooLong.text, kMaxMessageBytes));
}

void Server::AddTool(Tool tool) {
  std::string name = tool.Name;
  if (!tools.contains(name)) order.push_back(name);
  tools.insert_or_assign(std::move(name), std::move(tool));
}

void Server::AddPrompt(Prompt prompt) {
  std::string name = prompt.Name;
  if (!prompts.contains(name)) promptOrder.push_back(name);
  prompts.insert_or_assign(std::move(name), std::move(prompt));
}

std::optional<std::string> Server::Handle(const context::Context& ctx,
                                          std::string_view message) const {
  auto parsed = json::Parse(message);
  if (!parsed) return ErrorResponse("", kParseError, "parse error");
  const json::Value& request = *parsed;
  if (request.is_null()) return std::nullopt;  // decodes to an empty request: a notification
  if (!request.is_object() || !TextOrAbsent(request, "jsonrpc") ||
      !TextOrAbsent(request, "method")) {
    return ErrorResponse("", kParseError, "parse error");
  }
  if (!request.Find("id")) return std::nullopt;
  auto raw = json::MemberRaw(message, "id");
  std::string id = raw && *raw ? std::string(sys::TrimSpace(**raw)) : std::string("null");
  const char first = id.empty() ? '\0' : id[0];
  if (!(first == '"' || first == '-' || (first >= '0' && first <= '9') || first == 'n')) {
    return ErrorResponse("", kInvalidRequest,
                         "invalid request: id must be a string, number, or null");
  }
  const json::Value* method = request.Find("method");
  const json::Value* params = request.Find("params");
  auto result = dispatch(ctx, method ? method->text() : std::string_view(), params);
  if (!result) {
    const int64_t code = errors::Is(result.error(), ErrMethodNotFound)   ? kMethodNotFound
                         : errors::Is(result.error(), ErrInvalidParams) ? kInvalidParams
                                                                        : kServerError;
    return ErrorResponse(id, code, result.error().Message());
  }
  return Response(id, &*result, nullptr);
}

Result<std::string> Server::dispatch(const context::Context& ctx, std::string_view method,
                                     const json::Value* params) const {
  if (method == "ping") return std::string("{}");
  if (method == "initialize") return InitializeResult(version);
  if (method == "tools/list") {
    json::Writer w;
    w.BeginObject();
    w.Key("tools");
    w.BeginArray();
    for (const std::string& name : order) {
      const Tool& tool = tools.at(name);
      w.BeginObject();
      w.Key("name");
      w.String(tool.Name);
      w.Key("description");
      w.String(tool.Description);
      w.Key("inputSchema");
      w.Write(tool.InputSchema);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
  }
  if (method == "tools/call") {
    CallToolParams call;
    if (params) {
      if (Status ok = json::DecodeFrom(*params, call); !ok) {
        return errors::Wrap(ok.error(), "invalid tool call params");
      }
    }
    static const Args kNoArgs;
    auto result = callTool(ctx, call.name, call.arguments ? *call.arguments : kNoArgs);
    if (!result) return result.error();
    return json::Marshal(*result);
  }
  if (method == "prompts/list") {
    json::Writer w;
    w.BeginObject();
    w.Key("prompts");
    w.BeginArray();
    for (const std::string& name : promptOrder) w.Raw(detail::EncodePrompt(prompts.at(name)));
    w.EndArray();
    w.EndObject();
    return w.Take();
  }
  if (method == "prompts/get") {
    GetPromptParams get;
    if (params) {
      if (Status ok = json::DecodeFrom(*params, get); !ok) {
        return errors::Wrap(ok.error(), "invalid prompt params");
      }
    }
    static const std::map<std::string, std::string> kNoPromptArgs;
    auto result = getPrompt(ctx, get.name, get.arguments ? *get.arguments : kNoPromptArgs);
    if (!result) return result.error();
    return json::Marshal(*result);
  }
  return Error::FromErrno(0, fmt::format("{}: {:?}", ErrMethodNotFound.text, method),
                          &ErrMethodNotFound);
}

Result<ToolResult> Server::callTool(const context::Context& ctx, std::string_view name,
                                    const Args& args) const {
  auto it = tools.find(std::string(name));
  if (it == tools.end()) return errors::Errorf("unknown tool {:?}", name);
  auto answer = it->second.Handler(ctx, args);
  ToolResult result;
  // Arguments the call cannot be answered with are the call's error, not
  // the tool's.
  if (!answer && errors::Is(answer.error(), ErrInvalidParams)) return answer.error();
  if (!answer) {
    result.content.push_back(TextContent{.text = answer.error().Message()});
    result.isError = true;
    return result;
  }
  result.content.push_back(TextContent{.text = std::move(*answer)});
  return result;
}

Result<PromptResult> Server::getPrompt(const context::Context& ctx, std::string_view name,
                                       const std::map<std::string, std::string>& args) const {
  auto it = prompts.find(std::string(name));
  if (it == prompts.end()) return errors::Errorf("unknown prompt {:?}", name);
  return it->second.Get(ctx, args);
}

const std::vector<std::string_view>& ExpectedTools() {
  static const std::vector<std::string_view> names = {
      "search_activity",    "summarize_activity", "get_activity_event",   "list_activity_filters",
      "search_memory",      "get_memory",         "get_memory_context",   "intel_lookup",
      "intel_get_artifact", "intel_check",        "intel_check_installed"};
  return names;
}

Server New(std::string log_path, std::string version) {
  Server server;
  server.logPath = std::move(log_path);
  server.version = std::move(version);
  detail::registerActivityTools(server);
  detail::registerMemoryTools(server);
  detail::registerIntelTools(server);
  server.AddPrompt(detail::standupPromptFor(server.logPath));
  return server;
}

Status ValidateTransport(std::string_view transport) {
  if (transport.empty() || transport == "stdio" || transport == "http") return {};
  return errors::Errorf("transport must be {:?} or {:?}", "stdio", "http");
}

Status HasExpectedTools(const Server& server) {
  for (std::string_view name : ExpectedTools()) {
    if (!server.tools.contains(std::string(name))) {
      return errors::Errorf("missing MCP tool {:?}", name);
    }
  }
  return {};
}

}  // namespace wispen::mcpserver
