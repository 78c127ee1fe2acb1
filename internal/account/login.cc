// The browser sign-in, the pasted-address reader and revocation.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/account/account.h"
#include "internal/account/account_detail.h"
#include "internal/account/account_json.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"

namespace wispen::account {

namespace {

std::string Capitalize(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// Query escaping of a value: everything but unreserved characters as %XX,
// blanks as "%20".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string JoinScopes() {
  std::string out;
  for (const auto& s : kLoginScopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Serialises the messages of the sign-in and of the pasted-address reader.
class Printer {
 public:
  explicit Printer(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void Print(std::string_view text) {
    std::lock_guard lock(mu_);
    if (out_) out_(text);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> out_;
};

// Reads pasted lines from `fd` until a completion, the end of input, an
// unusable line or the end of `ctx`; polls so that it can stop with ctx.
void ReadPastedCallback(const context::Context& ctx, int fd, auth::CallbackServer& server,
                        Printer& printer) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::string pending;
  pending.reserve(4096);
  char buf[4096];
  while (!ctx.Done()) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (ctx.Done()) return;
      if (sys::TrimSpace(line).empty()) continue;
      wispen::Status st = server.CompletePasted(ctx, line);
      if (st) return;
      if (errors::Is(st.error(), auth::ErrNotSignInAddress) && !ctx.Done()) {
        printer.Print(Capitalize(st.error().Message()) +
                      ". Paste the address again, or press Ctrl+C to cancel.\n");
        continue;
      }
      return;
    }
    if (pending.size() > kMaxLine) return;
  }
}

}  // namespace

namespace detail {

Result<http::Response> SendJSON(const context::Context& ctx,
                                const std::optional<auth::HTTPClient>& client,
                                std::string_view address, const std::string& body,
                                const std::string& authorization) {
  auth::HTTPClient c = client.value_or(auth::HTTPClient{});
  auto url = http::ParseUrl(address);
  if (!url) return url.error();
  http::Request req;
  req.url = *url;
  req.headers = {{"Accept", "application/json"}};
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.user_agent = "wispen-cli";
  req.timeout = c.timeout;
  req.follow_redirects = c.follow_redirects;
  req.body_limit = 1 << 20;
  req.body = body;
  req.content_type = "application/json";
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = http::Post(req);
  if (!res && ctx.Done()) return ctx.Err().error();
  return res;
}

std::string AuthorizationOf(const Session& s) {
  return (s.TokenType.empty() ? std::string("Bearer") : s.TokenType) + " " + s.AccessToken;
}

}  // namespace detail

Result<Session> Login(const context::Context& parent, LoginOptions o) {
  const std::string origin = ResolveBaseURL(o.BaseURL);
  if (!secureURL(origin)) return errors::Errorf("Wispen auth URL must use https://: {}", origin);
  if (!o.HTTPClient) o.HTTPClient = auth::HTTPClient{};
  if (!o.OpenBrowser) o.OpenBrowser = auth::OpenBrowser;
  if (!o.Now) o.Now = sys::Now;
  if (o.Timeout.count() <= 0) o.Timeout = std::chrono::minutes(5);
  const bool notify = static_cast<bool>(o.Notify);
  Printer printer(notify ? nullptr : o.Out);

  auto pkce = auth::GeneratePKCE();
  if (!pkce) return errors::Wrap(pkce.error(), "generate PKCE parameters");

  // The exchange answer, handed from the callback server's task to this one
  // and read only after the result has arrived.
  struct Cell {
    std::mutex mu;
    std::optional<detail::ExchangeResult> answer;
  };
  auto cell = std::make_shared<Cell>();
  const std::optional<auth::HTTPClient> client = o.HTTPClient;
  const sys::Clock now_fn = o.Now;
  auth::ExchangeFunc exchange = [cell, client, origin, now_fn](
                                    const context::Context& ctx, const std::string& code,
                                    const std::string& state,
                                    const std::string& verifier) -> wispen::Status {
    detail::ExchangeRequest req{code, state, verifier};
    auto body = auth::PostJSON(ctx, client, origin + "/api/cli/auth/exchange", json::Marshal(req));
    if (!body) return body.error();
    detail::ExchangeResult answer;
    if (auto st = json::Unmarshal(*body, answer); !st) {
      return errors::Wrap(st.error(), "failed to parse response");
    }
    auto expires = detail::DecodeTime(answer.expires_at, "expires_at");
    if (!expires) return errors::Wrap(expires.error(), "failed to parse response");
    if (answer.access_token.empty()) {
      return errors::New("exchange response did not include an access token");
    }
    if (!answer.token_type.empty() && !sys::EqualFold(answer.token_type, "Bearer")) {
      return errors::Errorf("exchange response returned unsupported token type {:?}",
                            answer.token_type);
    }
    if (answer.user.id.empty() || answer.user.email.empty()) {
      return errors::New("exchange response did not include the signed-in user");
    }
    if (!expires->set) return errors::New("exchange response did not include token expiry");
    if (!Time::FromTimePoint(now_fn()).Before(*expires)) {
      return errors::New("exchange response returned an expired token");
    }
    std::lock_guard lock(cell->mu);
    cell->answer = std::move(answer);
    return {};
  };

  auto created = auth::CallbackServer::New(pkce->State, pkce->CodeVerifier, exchange,
                                           o.HTTPClient->timeout);
  if (!created) return created.error();
  std::shared_ptr<auth::CallbackServer> server = std::move(*created);
  server->SetSuccessPage("Signed in to Wispen",
                         "Return to your terminal to finish setting up this machine.");
  server->SetSuccessLink("Go to dashboard", auth::DashboardHomeURL(origin));
  context::Context ctx = context::Context::WithCancel(parent);
  std::thread reader;
  struct Cleanup {
    context::Context& ctx;
    std::thread& reader;
    std::shared_ptr<auth::CallbackServer>& server;
    ~Cleanup() {
      ctx.Cancel();
      if (reader.joinable()) reader.join();
      server->Shutdown();
    }
  } cleanup{ctx, reader, server};
  server->Start();

  detail::LoginInitRequest init;
  init.code_challenge = pkce->CodeChallenge;
  init.code_challenge_method = "S256";
  init.state = pkce->State;
  init.redirect_port = server->Port();
  init.client = detail::ClientInfo{"wispen-cli", o.ClientVersion, std::string(detail::BuildOS()),
                                   std::string(detail::BuildArch()), std::string(kGrantVersion)};
  init.scopes = kLoginScopes;
  if (auto r = auth::PostJSON(ctx, o.HTTPClient, origin + "/api/cli/auth/init",
                              json::Marshal(init));
      !r) {
    return errors::Wrap(r.error(), "start Wispen sign-in");
  }

  std::string address = origin + "/cli/auth";
  if (http::ParseUrl(address)) {
    address += fmt::format("?port={}&scopes={}&state={}", server->Port(), QueryEscape(JoinScopes()),
                           QueryEscape(pkce->State));
  }

  const bool pasting = !notify && o.In >= 0;
  if (notify) {
    o.Notify(LoginPrompt{.URL = address,
                         .WillOpen = !o.NoBrowser,
                         .BrowserErr = std::nullopt,
                         .Timeout = o.Timeout,
                         .Port = server->Port()});
  }
  auto print_address = [&] {
    printer.Print(fmt::format("Open this URL to sign in to Wispen:\n{}\n", address));
    if (pasting) {
      printer.Print(
          "Signing in from another computer? After you approve, that browser cannot reach this\n"
          "machine and shows a connection error. Copy the full address from its address bar\n"
          "(it starts with http://127.0.0.1) and paste it here, then press Enter.\n");
      printer.Print(fmt::format("Or forward the port over SSH before opening the URL: {}\n",
                                SSHForwardCommand(server->Port())));
    } else {
      printer.Print(fmt::format("From another computer over SSH, forward the port first: {}\n",
                                SSHForwardCommand(server->Port())));
    }
  };
  bool printed = false;
  if (o.NoBrowser) {
    print_address();
    printed = true;
  } else if (wispen::Status st = o.OpenBrowser(address); !st) {
    if (notify) {
      o.Notify(LoginPrompt{.URL = address,
                           .WillOpen = false,
                           .BrowserErr = st.error(),
                           .Timeout = o.Timeout,
                           .Port = server->Port()});
    }
    if (errors::Is(st.error(), auth::ErrNoBrowser)) {
      printer.Print(Capitalize(st.error().Message()) + ".\n");
      printer.Print(fmt::format(
          "Sign-in finishes when {} redirects a browser back to this machine.\n", SignInHostName()));
    } else {
      printer.Print("Could not open a browser automatically.\n");
    }
    print_address();
    printed = true;
  } else {
    printer.Print(fmt::format("Opening {} in your browser...\n", origin));
  }
  printer.Print("Waiting for Wispen sign-in...\n");

  if (pasting && printed) {
    int fd = o.In;
    reader = std::thread([ctx, fd, server, &printer] {
      ReadPastedCallback(ctx, fd, *server, printer);
    });
  }

  auto result = server->WaitContext(ctx, o.Timeout);
  if (!result) return result.error();
  if (!result->Error.empty()) return errors::Errorf("Wispen sign-in failed: {}", result->Error);
  std::optional<detail::ExchangeResult> answer;
  {
    std::lock_guard lock(cell->mu);
    answer = cell->answer;
  }
  if (!answer) return errors::New("Wispen sign-in finished without a session");

  Session s;
  s.SchemaVersion = 1;
  s.BaseURL = origin;
  s.AccessToken = answer->access_token;
  s.TokenType = answer->token_type.empty() ? "Bearer" : answer->token_type;
  s.ExpiresAt = *detail::DecodeTime(answer->expires_at, "expires_at");
  s.CreatedAt = Time::FromTimePoint(o.Now());
  s.User = User{answer->user.id, answer->user.email, answer->user.name};
  for (const auto& org : answer->organizations) s.Organizations.push_back(detail::FromWire(org));
  if (answer->active_organization) {
    s.ActiveOrganization = detail::FromWire(*answer->active_organization);
  }
  s.Scopes = answer->scopes;
  return s;
}

wispen::Status Revoke(const context::Context& ctx, const std::optional<auth::HTTPClient>& client,
                      const Session& session) {
  if (!secureURL(session.BaseURL)) {
    return errors::New("refusing to send the Wispen credential to an insecure URL");
  }
  std::string base = session.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto res = detail::SendJSON(ctx, client, base + "/api/cli/auth/revoke",
                              json::Marshal(detail::RevokeRequest{std::string(kGrantVersion)}),
                              detail::AuthorizationOf(session));
  if (!res) return res.error();
  if (res->status >= 200 && res->status <= 299) return {};
  std::string reason = detail::DetailOrError(res->body);
  if (!reason.empty()) return errors::New(reason);
  return errors::Errorf("revoke request returned HTTP {}", res->status);
}

}  // namespace wispen::account
