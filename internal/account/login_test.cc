#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/account/account.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::account {
namespace {

// Collects what Login prints, safe across threads.
struct Output {
  std::mutex mu;
  std::string text;
  void Write(std::string_view s) {
    std::lock_guard lock(mu);
    text.append(s);
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
  bool WaitFor(std::string_view needle) {
    for (int i = 0; i < 500; ++i) {
      if (Get().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

struct Init {
  int port = 0;
  std::string state, challenge;
  json::Value body;
};

Init ReadInit(const cloudfake::FakeCloud& cloud) {
  EXPECT_TRUE(cloud.WaitFor("/api/cli/auth/init"));
  auto reqs = cloud.RequestsTo("/api/cli/auth/init");
  if (reqs.empty()) return {};
  auto v = json::Parse(reqs[0].body);
  EXPECT_TRUE(v);
  Init out;
  out.body = *v;
  out.port = static_cast<int>(*v->Find("redirect_port")->AsInt64());
  out.state = v->Find("state")->text();
  out.challenge = v->Find("code_challenge")->text();
  return out;
}

std::pair<int, std::string> Browse(int port, const std::string& query, const std::string& host = "") {
  auto url = http::ParseUrl(fmt::format("http://127.0.0.1:{}/callback{}", port, query));
  http::Request req{.url = *url};
  if (!host.empty()) req.headers.emplace_back("Host", host);
  auto r = http::Get(req);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {0, ""};
  return {r->status, r->body};
}

class LoginTest : public testutil::TempHomeTest {
 protected:
  std::future<Result<Session>> Start(LoginOptions o) {
    o.Out = [this](std::string_view s) { out.Write(s); };
    if (!o.Now) {
      o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)); };
    }
    if (o.Timeout.count() == 0) o.Timeout = std::chrono::seconds(20);
    return std::async(std::launch::async, [o] {
      return Login(context::Context::Background(), o);
    });
  }
  cloudfake::FakeCloud cloud;
  Output out;
};

TEST_F(LoginTest, BrowserCallbackCompletesAndStoresNothingItself) {
  auto done = Start(LoginOptions{.BaseURL = cloud.BaseURL() + "/", .ClientVersion = "1.2.3",
                                 .NoBrowser = true});
  Init init = ReadInit(cloud);
  ASSERT_GT(init.port, 0);
  EXPECT_EQ(cloud.RequestsTo("/api/cli/auth/init")[0].body,
            fmt::format(R"({{"code_challenge":"{}","code_challenge_method":"S256","state":"{}","redirect_port":{},"client":{{"name":"wispen-cli","version":"1.2.3","os":"linux","arch":"{}","grant_version":"2026-09-01"}},"scopes":["profile:read","device:enroll","mcp:token:create","traces:write"]}})",
                        init.challenge, init.state, init.port,
                        init.body.Find("client")->Find("arch")->text()));
  const std::string address = fmt::format(
      "{}/cli/auth?port={}&scopes=profile%3Aread%20device%3Aenroll%20mcp%3Atoken%3Acreate%20"
      "traces%3Awrite&state={}",
      cloud.BaseURL(), init.port, init.state);
  ASSERT_TRUE(out.WaitFor("Waiting for Wispen sign-in...\n"));
  EXPECT_EQ(out.Get(), fmt::format("Open this URL to sign in to Wispen:\n{}\n"
                                   "From another computer over SSH, forward the port first: ssh -L "
                                   "{}:127.0.0.1:{} <this machine>\nWaiting for Wispen sign-in...\n",
                                   address, init.port, init.port));

  auto [s1, b1] = Browse(init.port, "?state=wrong&exchange_code=c1");
  EXPECT_NE(b1.find("Security error: state mismatch"), std::string::npos);
  auto [s2, b2] = Browse(init.port, "?state=" + init.state + "&exchange_code=c1",
                         fmt::format("rebind.example:{}", init.port));
  EXPECT_EQ(s2, 403);
  EXPECT_TRUE(cloud.RequestsTo("/api/cli/auth/exchange").empty());
  auto [s3, b3] = Browse(init.port, "?state=" + init.state + "&exchange_code=c1");
  EXPECT_EQ(s3, 200);
  EXPECT_NE(b3.find("Return to your terminal to finish setting up this machine."), std::string::npos);
  EXPECT_NE(b3.find("href=\"" + cloud.BaseURL() + "/dashboard\""), std::string::npos);

  auto session = done.get();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->BaseURL, cloud.BaseURL());
  // The service's "bearer" is kept as sent; Save writes it as "Bearer".
  EXPECT_EQ(session->TokenType, "bearer");
  EXPECT_EQ(session->AccessToken, "tok-SECRET");
  EXPECT_EQ(session->User.Email, "a@b.test");
  EXPECT_EQ(session->CreatedAt.Format(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(session->Scopes.size(), 4u);
  auto exchange = cloud.RequestsTo("/api/cli/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  auto ex = json::Parse(exchange[0].body);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Find("exchange_code")->text(), "c1");
  EXPECT_EQ(ex->Find("state")->text(), init.state);
  EXPECT_EQ(auth::PKCEChallenge(ex->Find("code_verifier")->text()), init.challenge);
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_EQ(out.Get().find("tok-SECRET"), std::string::npos);
  ASSERT_TRUE(Save(*session));
  EXPECT_NE(testutil::ReadFileOrDie(Path()).find(R"("token_type": "Bearer")"), std::string::npos);
}

TEST_F(LoginTest, RefusedExchangeAnswers) {
  struct Case {
    std::string name, body, want;
  };
  const std::string user = R"("user":{"id":"u1","email":"a@b.test"})";
  const std::vector<Case> cases = {
      {"expired", R"({"access_token":"t","expires_at":"2020-01-01T00:00:00Z",)" + user + "}",
       "exchange response returned an expired token"},
      {"type", R"({"access_token":"t","token_type":"mac","expires_at":"2999-01-01T00:00:00Z",)" +
                   user + "}",
       "exchange response returned unsupported token type \"mac\""},
      {"no user", R"({"access_token":"t","expires_at":"2999-01-01T00:00:00Z"})",
       "exchange response did not include the signed-in user"},
      {"no token", R"({"expires_at":"2999-01-01T00:00:00Z",)" + user + "}",
       "exchange response did not include an access token"},
      {"no expiry", R"({"access_token":"t",)" + user + "}",
       "exchange response did not include token expiry"},
  };
  for (const auto& c : cases) {
    cloud.ScriptOnce("/api/cli/auth/exchange", cloudfake::Answer{200, c.body});
    const size_t inits = cloud.RequestsTo("/api/cli/auth/init").size();
    auto done = Start(LoginOptions{.BaseURL = cloud.BaseURL(), .NoBrowser = true});
    ASSERT_TRUE(cloud.WaitFor("/api/cli/auth/init", inits + 1));
    auto reqs = cloud.RequestsTo("/api/cli/auth/init");
    auto v = json::Parse(reqs.back().body);
    int port = static_cast<int>(*v->Find("redirect_port")->AsInt64());
    auto [status, body] = Browse(port, "?state=" + v->Find("state")->text() + "&exchange_code=x");
    EXPECT_NE(body.find("failed to exchange code: " + auth::EscapeHTML(c.want)), std::string::npos)
        << c.name;
    auto r = done.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "Wispen sign-in failed: failed to exchange code: " + c.want);
  }
  // A refused exchange status reaches the caller with the service's detail.
  cloud.ScriptOnce("/api/cli/auth/exchange", cloudfake::Answer{400, R"({"detail":"code used"})"});
  const size_t n = cloud.RequestsTo("/api/cli/auth/init").size();
  auto done = Start(LoginOptions{.BaseURL = cloud.BaseURL(), .NoBrowser = true});
  ASSERT_TRUE(cloud.WaitFor("/api/cli/auth/init", n + 1));
  auto v = json::Parse(cloud.RequestsTo("/api/cli/auth/init").back().body);
  Browse(static_cast<int>(*v->Find("redirect_port")->AsInt64()),
         "?state=" + v->Find("state")->text() + "&exchange_code=x");
  EXPECT_EQ(done.get().error().Message(),
            "Wispen sign-in failed: failed to exchange code: code used");
}

TEST_F(LoginTest, InsecureOriginSendsNothingAndInitFailureIsReported) {
  struct Case {
    std::string base, env, want;
  };
  for (const Case& c :
       {Case{"", "http://example.invalid", "Wispen auth URL must use https://: http://example.invalid"},
        Case{"http://10.1.2.3:80/", "", "Wispen auth URL must use https://: http://10.1.2.3:80"}}) {
    SetEnv("WISPEN_AUTH_URL", c.env.empty() ? std::nullopt : std::optional<std::string>(c.env));
    auto r = Login(context::Context::Background(), LoginOptions{.BaseURL = c.base, .NoBrowser = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(cloud.Requests().empty());
  SetEnv("WISPEN_AUTH_URL", std::nullopt);
  cloud.ScriptOnce("/api/cli/auth/init", cloudfake::Answer{503, R"({"error":"maintenance"})"});
  auto r = Login(context::Context::Background(),
                 LoginOptions{.BaseURL = "http://localhost:" + std::to_string(cloud.Port()),
                              .NoBrowser = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start Wispen sign-in: maintenance");
}

TEST_F(LoginTest, PastedAddressAfterABrowserThatCannotOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> opened;
  auto done = Start(LoginOptions{
      .BaseURL = cloud.BaseURL(),
      .OpenBrowser = [&](const std::string& url) -> wispen::Status {
        opened.push_back(url);
        return auth::SentinelError(auth::ErrNoBrowser, "this is an SSH session");
      },
      .In = fds[0]});
  Init init = ReadInit(cloud);
  ASSERT_TRUE(out.WaitFor("Waiting for Wispen sign-in...\n"));
  const std::string text = out.Get();
  EXPECT_TRUE(text.starts_with(
      "No browser can be opened on this machine: this is an SSH session.\n"
      "Sign-in finishes when app.wispen.dev redirects a browser back to this machine.\n"
      "Open this URL to sign in to Wispen:\n"))
      << text;
  EXPECT_NE(text.find("\nSigning in from another computer? After you approve, that browser cannot "
                      "reach this\nmachine and shows a connection error. Copy the full address "
                      "from its address bar\n(it starts with http://127.0.0.1) and paste it here, "
                      "then press Enter.\nOr forward the port over SSH before opening the URL: "
                      "ssh -L " +
                      std::to_string(init.port) + ":127.0.0.1:" + std::to_string(init.port) +
                      " <this machine>\nWaiting"),
            std::string::npos)
      << text;
  ASSERT_EQ(opened.size(), 1u);

  auto write = [&](const std::string& s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  write("\n   \nhalf of it\n");
  ASSERT_TRUE(out.WaitFor(
      "That is not the sign-in address for this terminal: paste the whole address from the "
      "browser's address bar. Paste the address again, or press Ctrl+C to cancel.\n"));
  write(fmt::format("<http://127.0.0.1:{}/callback?state={}&exchange_code=pasted>\n", init.port,
                    init.state));
  auto session = done.get();
  ASSERT_TRUE(session) << session.error().Message();
  auto ex = cloud.RequestsTo("/api/cli/auth/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_NE(ex[0].body.find("\"exchange_code\":\"pasted\""), std::string::npos);
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST_F(LoginTest, TimeoutAndCancellation) {
  auto r = Login(context::Context::Background(),
                 LoginOptions{.BaseURL = cloud.BaseURL(), .NoBrowser = true,
                              .Timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for the browser to finish");
  auto ctx = context::Context::WithCancel(context::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto c = Login(ctx, LoginOptions{.BaseURL = cloud.BaseURL(), .NoBrowser = true});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), context::ErrCanceled));
}

TEST_F(LoginTest, Revoke) {
  auto session = DecodeSession(cloudfake::SessionJSON(cloud.BaseURL(), {}));
  ASSERT_TRUE(session);
  session->TokenType = "Bearer";
  auto ctx = context::Context::Background();
  ASSERT_TRUE(Revoke(ctx, std::nullopt, *session));
  auto reqs = cloud.RequestsTo("/api/cli/auth/revoke");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"grant_version":"2026-09-01"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-SECRET");
  cloud.ScriptOnce("/api/cli/auth/revoke", cloudfake::Answer{401, R"({"detail":" gone "})"});
  EXPECT_EQ(Revoke(ctx, std::nullopt, *session).error().Message(), "gone");
  cloud.ScriptOnce("/api/cli/auth/revoke", cloudfake::Answer{500, "oops"});
  EXPECT_EQ(Revoke(ctx, std::nullopt, *session).error().Message(),
            "revoke request returned HTTP 500");
  Session insecure = *session;
  insecure.BaseURL = "http://example.invalid";
  EXPECT_EQ(Revoke(ctx, std::nullopt, insecure).error().Message(),
            "refusing to send the Wispen credential to an insecure URL");
}

}  // namespace
}  // namespace wispen::account
