// The local MCP server: JSON-RPC 2.0 messages of MCP protocol version
// "2024-11-05" over standard input and output (one message per line) or
// loopback HTTP (one message per POST), answered from the runtime log and the
// memory store as they are when each request arrives. Holds no state between
// messages. Depends on the activity layer, the dashboard's trace reads, the
// memory store and lib/; never on the command tree.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/intelapi/intelapi.h"
#include "internal/mcpserver/pool.h"
#include "internal/mcpserver/rpc.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/listener.h"
#include "lib/json/value.h"

namespace wispen::mcpserver {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "wispen";
// The longest message either transport takes: 4 MiB.
inline constexpr size_t kMaxMessageBytes = size_t{4} << 20;

// The identity of the error a method outside the method table gives.
inline constexpr errors::Sentinel ErrMethodNotFound{"method not found"};
// A tool argument of another type than the tool's input schema gives it, or
// out of its range: answered as JSON-RPC "invalid params" (-32602).
inline constexpr errors::Sentinel ErrInvalidParams{"invalid params"};
// A line on standard input longer than kMaxMessageBytes.
inline constexpr errors::Sentinel ErrLineTooLong{"mcp: input line too long"};

// A tool call's arguments: the members of the JSON object the client sent;
// empty when it sent none.
using Args = std::map<std::string, json::Value>;

// A tool: its published name, description and input schema (a JSON object
// written with keys in byte order), and its handler, which answers the
// result document as compact JSON text or fails; a failure becomes a result
// with isError, never a protocol error.
struct Tool {
  std::string Name;
  std::string Description;
  json::Value InputSchema;
  std::function<Result<std::string>(const context::Context&, const Args&)> Handler;
};

// A prompt as listed by prompts/list, and its getter (given the arguments,
// all texts, possibly none).
struct Prompt {
  std::string Name;
  std::string Title;  // left out when empty
  std::string Description;
  std::vector<PromptArgument> Arguments;  // left out when empty
  std::function<Result<PromptResult>(const context::Context&,
                                     const std::map<std::string, std::string>&)>
      Get;
};

// What the risk-index tools reach outside the server, replaceable in tests:
// the index client (none: one from the environment per call) and the
// inventory scan of intel_check_installed (none: a scan of this user's
// configuration, with the working directory's when asked).
struct IntelHooks {
  std::function<Result<intelapi::Client>()> newIntel;
  std::function<endpoint::inventory::Result(bool include_project)> inventory;
};

// The server's tables. Built once by New; only read afterwards, so several
// requests may be handled at once.
struct Server {
  std::string logPath;
  std::string version;  // serverInfo.version
  std::map<std::string, Tool> tools;
  std::vector<std::string> order;  // tool names in registration order
  std::map<std::string, Prompt> prompts;
  std::vector<std::string> promptOrder;
  // Shared by every copy of the server and read by the risk-index tools on
  // each call.
  std::shared_ptr<IntelHooks> intelHooks = std::make_shared<IntelHooks>();

  // Stores the tool under its name; a name registered before keeps its
  // place in `order` and gets the new tool.
  void AddTool(Tool tool);
  void AddPrompt(Prompt prompt);

  // One message (a line or a POST body): the compact JSON answer, or
  // nullopt for a notification.
  std::optional<std::string> Handle(const context::Context& ctx, std::string_view message) const;

  // The result of one request, as compact JSON text, or its error.
  Result<std::string> dispatch(const context::Context& ctx, std::string_view method,
                               const json::Value* params) const;
  // A tool call's result: the one text item and the isError flag, or the
  // error "unknown tool %q".
  Result<ToolResult> callTool(const context::Context& ctx, std::string_view name,
                              const Args& args) const;
  // "unknown prompt %q" or the getter's error.
  Result<PromptResult> getPrompt(const context::Context& ctx, std::string_view name,
                                 const std::map<std::string, std::string>& args) const;
};

// The eleven tool names New registers, in their order.
const std::vector<std::string_view>& ExpectedTools();

// The server for a runtime log, reporting `version` as its own: the four
// activity tools, the three memory tools, the four risk-index tools and the
// "standup" prompt.
Server New(std::string log_path, std::string version);

// Empty, "stdio" or "http" (exact); else `transport must be "stdio" or "http"`.
Status ValidateTransport(std::string_view transport);
// "missing MCP tool %q" for the first name of ExpectedTools not registered.
Status HasExpectedTools(const Server& server);

// Writes one answer line (the text and "\n") and flushes it.
using LineWriter = std::function<Status(std::string_view line)>;
// A LineWriter over a file descriptor; short writes and EINTR retried.
LineWriter FdLineWriter(int fd);

// The answer to a message longer than kMaxMessageBytes: a JSON-RPC
// "invalid request" error (-32600) with a null id, without its newline.
std::string LineTooLongAnswer();

// Serves the lines read from `in_fd` until the input ends (success), a read
// or write fails or `ctx` ends (its error). A line longer than
// kMaxMessageBytes is answered with LineTooLongAnswer (its bytes dropped as
// they arrive) and serving goes on. Each answer is written before the next
// line is read; the whole input is never held.
Status ServeStdio(const Server& server, const context::Context& ctx, int in_fd,
                  const LineWriter& out);

// The answer to a POST /mcp that finds every worker busy and the queue
// full: status 503, "Retry-After: 1" and {"error": kBusyRefusal}. The message
// was not handled, so the client may send it again.
inline constexpr std::string_view kBusyRefusal =
    "the MCP server is busy: every worker is handling a request and the queue is full; retry "
    "after the Retry-After delay";
inline constexpr std::string_view kBusyRetryAfter = "1";

// The two routes: GET /health and POST /mcp (bodies up to kMaxMessageBytes;
// the listener must be made with that body limit, see ListenerOptionsForMCP).
// Other methods answer 405 {"error":"method not allowed"}, other paths 404.
// Messages are handled by a pool of `pool_options` (the handler keeps it):
// a fixed number of workers, a bounded queue, the busy refusal beyond them,
// and freed memory handed back whenever the pool falls idle.
http::AnswerHandler HTTPHandler(const Server& server, const context::Context& ctx,
                                PoolOptions pool_options = {});

// The refusals of RequireLoopbackRequest.
inline constexpr std::string_view kHostRefusal = "request host must be a loopback address";
inline constexpr std::string_view kOriginRefusal = "request origin must be a loopback address";

// Passes a request on only when its Host names a loopback host (localhost in
// any case or a loopback IP, a port and brackets allowed), and when it
// carries no Origin or an Origin whose host is such a host; otherwise 403
// with {"error": the refusal}. A browser page of another site cannot reach
// the server this way; clients that send no Origin are unaffected.
http::AnswerHandler RequireLoopbackRequest(http::AnswerHandler next);

// The refusals of RequireLaunchToken.
inline constexpr std::string_view kTokenRequired =
    "this MCP server needs its launch token: use the address `wispen mcp serve` printed when it "
    "started (it ends in ?token=...) or send the token as \"Authorization: Bearer TOKEN\"";
inline constexpr std::string_view kTokenInvalid =
    "this MCP launch token is not valid for the running server (it may be from an earlier run)";

// Passes a request on only when it carries the launch token, as
// "Authorization: Bearer TOKEN" or as the query's "token" (compared in
// constant time): none is 401, a wrong one 403, each with {"error": the
// refusal}. Another local account, which cannot read the token the server
// printed, cannot read the log through the server.
http::AnswerHandler RequireLaunchToken(std::string_view token, http::AnswerHandler next);

// The address a client uses: "http://" + the bound address + "/mcp?token="
// + the token.
std::string LaunchAddress(std::string_view addr, std::string_view token);

// The listener settings of the HTTP transport: a 5-second wait for a
// request's headers and the 4 MiB body limit.
http::ListenerOptions ListenerOptionsForMCP();

// A listener with ListenerOptionsForMCP on "host:port" (host an IP literal,
// brackets allowed). Errors: the address splitter's, "listen tcp ADDR:
// invalid port "P"", the listener's (ErrAddressInUse when taken).
Result<std::unique_ptr<http::Listener>> Listen(std::string_view addr);

// Serves HTTPHandler behind RequireLoopbackRequest and RequireLaunchToken
// on the listener until `ctx` ends (then success) or serving fails (its
// error). An empty token is refused before anything is served.
Status ServeHTTP(const Server& server, const context::Context& ctx, http::Listener& listener,
                 std::string_view token);

// Opens a TCP listener on host:port and closes it again; "HTTP bind check
// failed for ADDR: CAUSE" when it cannot be opened.
Status CheckCanListen(std::string_view addr);

}  // namespace wispen::mcpserver
