// MCP access tokens created with the stored sign-in.
#include "internal/account/account.h"
#include "internal/account/account_detail.h"
#include "internal/account/account_json.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::account {

namespace detail {

std::string DetailOrError(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  for (const char* key : {"detail", "error"}) {
    const json::Value* m = v->Find(key);
    if (m != nullptr && m->is_string()) {
      std::string_view t = sys::TrimSpace(m->text());
      if (!t.empty()) return std::string(t);
    }
  }
  return "";
}

std::string_view BuildOS() { return "linux"; }

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace detail

namespace {

constexpr size_t kMaxNameChars = 100;
constexpr int64_t kMaxDays = 366;

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

wispen::Status ValidateMCPTokenRequest(const MCPTokenRequest& request) {
  std::string_view name = sys::TrimSpace(request.name);
  if (name.empty()) return errors::New("an MCP token needs a name");
  if (CodePoints(name) > kMaxNameChars) {
    return errors::Errorf("an MCP token name can be at most {} characters", kMaxNameChars);
  }
  if (name.find('\0') != std::string_view::npos) {
    return errors::New("an MCP token name cannot contain NUL");
  }
  if (request.expires_in_days < 0 || request.expires_in_days > kMaxDays) {
    return errors::Errorf("expiry must be between 0 (never) and {} days", kMaxDays);
  }
  return {};
}

std::string EncodeMCPToken(const MCPToken& token) {
  return json::Marshal(token, json::WriteOptions{.indent = true});
}

Result<MCPToken> CreateMCPToken(const context::Context& ctx, const Session& session,
                                MCPTokenRequest request,
                                const std::optional<auth::HTTPClient>& client) {
  request.name = std::string(sys::TrimSpace(request.name));
  if (auto st = ValidateMCPTokenRequest(request); !st) return st.error();
  if (!secureURL(session.BaseURL)) {
    return errors::New("refusing to send the Wispen credential to an insecure URL");
  }
  if (session.AccessToken.empty()) return ErrNotSignedIn;
  bool scoped = false;
  for (const auto& s : session.Scopes) scoped = scoped || s == kMCPTokenScope;
  if (!scoped) return ErrMCPTokenScope;

  auth::HTTPClient c = client.value_or(auth::HTTPClient{});
  c.follow_redirects = false;
  std::string base = session.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto res = detail::SendJSON(ctx, c, base + "/api/cli/mcp/tokens", json::Marshal(request),
                              detail::AuthorizationOf(session));
  if (!res) return errors::Wrap(res.error(), "create MCP token");
  if (res->status >= 200 && res->status <= 299) {
    MCPToken token;
    if (auto st = json::Unmarshal(res->body, token); !st) {
      return errors::Wrap(st.error(), "parse MCP token response");
    }
    if (!token.token.starts_with(kMCPTokenPrefix)) {
      return errors::New("MCP token response did not include a token");
    }
    return token;
  }
  std::string reason = detail::DetailOrError(res->body);
  if (reason.empty()) reason = fmt::format("HTTP {}", res->status);
  if (res->status == 401) {
    return errors::Errorf("Wispen rejected the sign-in ({}): run `wispen login` again", reason);
  }
  if (res->status == 403) return ErrMCPTokenScope;
  return errors::Errorf("create MCP token: {}", reason);
}

}  // namespace wispen::account
