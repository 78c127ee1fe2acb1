#include "cmd/mcp/token.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "internal/account/account.h"
#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/targets.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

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
