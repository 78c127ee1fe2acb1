// `mcp serve` runs the local MCP server over standard input or a loopback
// HTTP address; `mcp doctor` checks that it can run and prints the client
// configuration to paste into an agent runtime; connect, disconnect and
// status (connect.cc, status.cc) manage the cloud MCP entry; the personal
// token helpers of the client configuration follow.
#include "cmd/mcp/mcp.h"

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/endpoint/flags.h"
#include "cmd/mcp/connect.h"
#include "cmd/mcp/managed.h"
#include "cmd/mcp/token.h"
#include "cmd/version.h"
#include "internal/account/account.h"
#include "internal/endpoint/activity/activity.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/targets.h"
#include "internal/mcpserver/server.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace {

constexpr std::string_view kMCPLongHelp =
    "Expose Wispen activity through MCP.\n"
    "\n"
    "serve and doctor run and check the local \"wispen\" server, which reads this machine's "
    "runtime\n"
    "log. connect, disconnect and status manage the \"wispen-managed\" entry that points your "
    "harnesses\n"
    "at Wispen Cloud MCP, which searches the session history this endpoint forwards. managed "
    "pushes\n"
    "MCP servers an administrator chooses to every Claude Code and Codex user on the machine.";

constexpr std::string_view kClientConfig =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"wispen\": {\n"
    "      \"command\": \"wispen\",\n"
    "      \"args\": [\"mcp\", \"serve\", \"--transport\", \"stdio\"]\n"
    "    }\n"
    "  }\n"
    "}\n";

constexpr std::string_view kClosingLines =
    "\"wispen\" is the local server: it reads this machine's runtime log and approved memory.\n"
    "For session history forwarded to Wispen Cloud, run `wispen mcp connect`, which registers\n"
    "the separate \"wispen-managed\" server in your harnesses. The two names never overwrite each "
    "other.\n";

// The five flags both commands take, bound to the shared mode and log keys
// and to the group's own transport and address keys.
void addServerFlags(cli::Command& c) {
  addStoredBool(c, "user", "user", true, "Use per-user endpoint paths");
  addStoredBool(c, "system", "system", false, "Use system endpoint paths");
  addStoredString(c, "log-path", "log-path", "", "Runtime JSONL log path");
  addStoredString(c, "mcp.transport", "transport", "stdio",
                  "MCP transport: stdio or http (HTTP JSON-RPC)");
  addStoredString(c, "mcp.addr", "addr", "127.0.0.1:8766",
                  "Loopback HTTP JSON-RPC listen address for --transport http");
}

// The checked transport ("stdio" for an empty flag) and the resolved log.
struct ServerSetup {
  std::string transport;
  endpoint::lifecycle::RuntimeLogSource log;
};

Result<ServerSetup> commonStart() {
  const std::string& transport = storedString("mcp.transport");
  if (Status ok = mcpserver::ValidateTransport(transport); !ok) return ok.error();
  ServerSetup setup;
  setup.transport = transport.empty() ? "stdio" : transport;
  setup.log = endpoint::lifecycle::ResolveRuntimeLog(selectedUserMode(), selectedLogPath());
  return setup;
}

Status runMCPServe(cli::Command& cmd, const std::vector<std::string>&) {
  auto setup = commonStart();
  if (!setup) return setup.error();
  const mcpserver::Server server = mcpserver::New(setup->log.EffectiveLogPath, kBuildVersion);
  const context::Context ctx = context::Context::Background();
  if (setup->transport == "stdio") {
    cli::Writer& out = cmd.OutOrStdout();
    mcpserver::LineWriter write;
    if (out.Fd() >= 0) {
      write = mcpserver::FdLineWriter(out.Fd());
    } else {
      write = [&out](std::string_view line) -> Status {
        out.Write(line);
        return {};
      };
    }
    return mcpserver::ServeStdio(server, ctx, cmd.InFd(), write);
  }
  const std::string& addr = storedString("mcp.addr");
  if (Status ok = endpoint::dashboard::server::ValidateLoopbackAddr(addr); !ok) return ok;
  auto token = endpoint::dashboard::server::NewToken();
  if (!token) return token.error();
  auto listener = mcpserver::Listen(addr);
  // The bound address (the port the system chose for port 0) with the token
  // every request must carry; the address asked for when binding failed.
  cli::Writer& err = cmd.ErrOrStderr();
  err.Write(fmt::format("Wispen MCP server: {}\n",
                        mcpserver::LaunchAddress(listener ? (*listener)->Addr() : addr, *token)));
  err.Write(fmt::format("Runtime log: {}\n", setup->log.EffectiveLogPath));
  if (!listener) return listener.error();
  return mcpserver::ServeHTTP(server, ctx, **listener, *token);
}

Status runMCPDoctor(cli::Command& cmd, const std::vector<std::string>&) {
  auto setup = commonStart();
  if (!setup) return setup.error();
  cli::Writer& out = cmd.OutOrStdout();
  out.Write("Wispen MCP doctor\n\n");
  out.Write(fmt::format("Transport: {}\n", setup->transport));
  if (setup->transport == "http") {
    const std::string& addr = storedString("mcp.addr");
    if (Status ok = endpoint::dashboard::server::ValidateLoopbackAddr(addr); !ok) return ok;
    out.Write(fmt::format("HTTP address: {}\n", addr));
    if (Status ok = mcpserver::CheckCanListen(addr); !ok) return ok;
    out.Write("HTTP bind check: ok\n");
  }
  const std::string& log_path = setup->log.EffectiveLogPath;
  out.Write(fmt::format("Runtime log: {}\n", log_path));
  out.Write(fmt::format("Runtime log source: {}\n", setup->log.Reason));
  if (!setup->log.Warning.empty()) {
    out.Write(fmt::format("Runtime log warning: {}\n", setup->log.Warning));
  }
  struct stat st {};
  const bool exists = ::stat(log_path.c_str(), &st) == 0;
  if (!exists && errno == ENOENT) {
    out.Write("Runtime log check: no log file yet\n");
    out.Write(
        "Wispen MCP can still start, but activity answers will be empty until endpoint telemetry "
        "writes events.\n");
  }
  auto inspected = endpoint::activity::InspectLog(log_path);
  if (!inspected) return inspected.error();
  if (exists) out.Write("Runtime log check: ok\n");
  out.Write(fmt::format("Sampled events: {}\n", inspected->sampled_events));
  out.Write(fmt::format("Malformed lines: {}\n", inspected->malformed_lines));
  out.Write(fmt::format("Readable archives: {}\n", inspected->archives.size()));
  const mcpserver::Server server = mcpserver::New(log_path, kBuildVersion);
  if (Status ok = mcpserver::HasExpectedTools(server); !ok) return ok;
  out.Write(fmt::format("MCP tools: {}\n", fmt::join(server.order, ", ")));
  if (setup->transport == "stdio") {
    out.Write("\nMCP client config:\n");
    out.Write(kClientConfig);
    out.Write("\n");
    out.Write(kClosingLines);
  }
  return {};
}

std::unique_ptr<cli::Command> serverCommand(std::string use, std::string short_help,
                                            cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->run = std::move(run);
  c->silence_usage = true;
  addServerFlags(*c);
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewMCPCommand() {
  auto mcp = std::make_unique<cli::Command>("mcp", "Expose Wispen activity through MCP");
  mcp->long_help = std::string(kMCPLongHelp);
  mcp->AddCommand(serverCommand("serve", "Run the local Wispen MCP server", runMCPServe));
  mcp->AddCommand(serverCommand("doctor", "Validate local Wispen MCP setup", runMCPDoctor));
  mcp->AddCommand(NewMCPConnectCommand());
  mcp->AddCommand(NewMCPDisconnectCommand());
  mcp->AddCommand(NewMCPStatusCommand());
  mcp->AddCommand(NewMCPTokenCommand());
  mcp->AddCommand(NewMCPManagedCommand());
  return mcp;
}

}  // namespace wispen::cmd

namespace wispen::cmd {

namespace {

constexpr int64_t kMaxTokenDays = 366;
constexpr size_t kMaxTokenName = 100;

std::optional<std::string> defaultHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// The first `n` code points of UTF-8 text (a stray byte counts as one).
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string tokenCreateLongHelp() {
  return "Create a personal Wispen Cloud MCP token for the account signed in with `wispen "
         "login`.\n"
         "\n"
         "The token is printed to stdout once and cannot be shown again; progress and details go "
         "to\n"
         "stderr. Capture it into a variable and reference that variable with\n"
         "`wispen mcp connect --token-env`:\n"
         "\n"
         "  export WISPEN_MCP_TOKEN=\"$(wispen mcp token create --name laptop)\"\n"
         "  wispen mcp connect --token-env WISPEN_MCP_TOKEN\n"
         "\n"
         "The token reads your Wispen Cloud data and counts toward the limit of 25 active tokens.\n"
         "Revoke it at " +
         mcpconnect::AccessLocation() + ". Wispen never writes it to a file.";
}

// "2026-03-14T09:30:00Z": the time in UTC with whole seconds.
std::string utcSeconds(std::string_view text) {
  auto t = account::ParseTime(text);
  if (!t || !t->set) return std::string(text);
  account::Time utc = *t;
  utc.nanos = 0;
  utc.offset_minutes = 0;
  return utc.Format();
}

errors::Status runMCPTokenCreate(cli::Command& c, const std::vector<std::string>&) {
  account::MCPTokenRequest req;
  req.name = mcpTokenName(c.LookupFlag("name")->String());
  req.expires_in_days = c.LookupFlag("expires-in-days")->Int();
  if (auto st = account::ValidateMCPTokenRequest(req); !st) return st;
  auto session = account::Load();
  if (!session) {
    if (errors::Is(session.error(), account::ErrNotSignedIn)) {
      return Error("not signed in to Wispen: run `wispen login` first");
    }
    return session.error();
  }
  if (session->Expired(sys::DefaultNow())) {
    return Error("Wispen sign-in expired: run `wispen login` again");
  }
  auth::HTTPClient client;
  client.timeout = std::chrono::seconds(30);
  auto token = account::CreateMCPToken(context::Context::Background(), *session, req, client);
  if (!token) return token.error();
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    auto doc = json::Parse(account::EncodeMCPToken(*token));
    if (!doc) return doc.error();
    out.Write(json::Encode(*doc, json::WriteOptions{.indent = false, .keep_value_order = true}) +
              "\n");
    return {};
  }
  out.Write(token->token + "\n");
  cli::Writer& err = c.ErrOrStderr();
  err.Write(fmt::format("Created MCP token {} ({}).\n", jsonc::Quote(token->access_token.name),
                        token->access_token.prefix));
  if (token->access_token.expires_at && !token->access_token.expires_at->empty()) {
    err.Write(fmt::format("Expires: {}\n", utcSeconds(*token->access_token.expires_at)));
  } else {
    err.Write("Expires: never\n");
  }
  if (!token->mcp_url.empty()) err.Write(fmt::format("MCP URL: {}\n", token->mcp_url));
  err.Write(fmt::format("The token is shown only once. Revoke it at {}.\n",
                        mcpconnect::AccessLocation()));
  return {};
}

}  // namespace

std::function<std::optional<std::string>()> mcpTokenHostName = defaultHostName;

std::string mcpTokenName(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto host = mcpTokenHostName();
  if (!host || host->empty()) return "wispen-cli";
  return firstCodePoints("wispen-cli on " + *host, kMaxTokenName);
}

std::unique_ptr<cli::Command> NewMCPTokenCommand() {
  auto group = std::make_unique<cli::Command>("token", "Manage personal Wispen Cloud MCP tokens");
  auto create = std::make_unique<cli::Command>(
      "create", "Create a personal Wispen Cloud MCP token with your Wispen sign-in");
  create->long_help = tokenCreateLongHelp();
  create->args = cli::NoArgs();
  create->silence_usage = true;
  create->Flags().String("name", 0, "",
                         "Token name shown in the dashboard (default: wispen-cli on this machine's "
                         "hostname)");
  create->Flags().Int("expires-in-days", 0, 90,
                      fmt::format("Days until the token expires, 1-{}, or 0 for never",
                                  kMaxTokenDays));
  create->Flags().Bool("json", 0, false, "Print the token and its details as JSON on stdout");
  create->run = runMCPTokenCreate;
  group->AddCommand(std::move(create));
  return group;
}

}  // namespace wispen::cmd
