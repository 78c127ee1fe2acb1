#include "internal/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/testutil/testutil.h"

namespace wispen::auth {
namespace {

namespace fs = std::filesystem;

TEST(PKCE, Base64URLAndChallenge) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff\xfe", "-__-"}, Case{"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
  }
  // The S256 example pair of the PKCE standard.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  auto p = GeneratePKCE();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->CodeVerifier.size(), 43u);
  EXPECT_EQ(p->State.size(), 43u);
  EXPECT_NE(p->CodeVerifier, p->State);
  EXPECT_EQ(p->CodeChallenge, PKCEChallenge(p->CodeVerifier));

  testutil::Override guard{RandomBytes, [](size_t) -> Result<std::string> {
                             return errors::New("entropy gone");
                           }};
  auto failed = GeneratePKCE();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "entropy gone");
}

// A browser request to the callback server.
struct Hit {
  int status = 0;
  std::string body;
};
Hit Visit(int port, const std::string& query, const std::string& host = "") {
  auto url = http::ParseUrl(fmt::format("http://127.0.0.1:{}/callback{}", port, query));
  EXPECT_TRUE(url);
  http::Request req{.url = *url};
  if (!host.empty()) req.headers.emplace_back("Host", host);
  auto r = http::Get(req);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  return Hit{r->status, r->body};
}

struct ExchangeLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string fail;  // non-empty: the exchange fails with it
  ExchangeFunc Func() {
    return [this](const context::Context&, const std::string& code, const std::string& state,
                  const std::string& verifier) -> Status {
      std::lock_guard lock(mu);
      calls.push_back(code + "|" + state + "|" + verifier);
      if (!fail.empty()) return errors::New(fail);
      return {};
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

TEST(CallbackServer, BrowserRedirects) {
  ExchangeLog log;
  auto srv = CallbackServer::New("st", "ver", log.Func(), std::chrono::seconds(1));
  ASSERT_TRUE(srv) << srv.error().Message();
  CallbackServer& s = **srv;
  s.SetSuccessLink("Go to dashboard", "https://app.test/dashboard?a=1&b=<2>");
  s.Start();
  const int port = s.Port();

  struct Case {
    std::string name, query, host;
    int want_status;
    std::string want_text;
  };
  const std::vector<Case> refused = {
      {"no state", "?exchange_code=c1", "", 200, "Security error: state mismatch"},
      {"wrong state", "?state=other&exchange_code=c1", "", 200, "Security error: state mismatch"},
      {"no code", "?state=st", "", 200, "No exchange code received"},
      {"foreign host", "?state=st&exchange_code=c1", fmt::format("evil.test:{}", port), 403,
       "request host must be a loopback address"},
      {"loopback name without port", "?state=st&exchange_code=c1", "localhost", 403,
       "request host must be a loopback address"},
  };
  for (const auto& c : refused) {
    Hit h = Visit(port, c.query, c.host);
    EXPECT_EQ(h.status, c.want_status) << c.name;
    EXPECT_NE(h.body.find("<p>" + c.want_text + "</p>"), std::string::npos) << c.name << h.body;
    EXPECT_NE(h.body.find("#e5484d"), std::string::npos) << c.name;
  }
  EXPECT_EQ(log.Count(), 0u);
  // Nothing was delivered: the wait is still open.
  auto pending = s.Wait(std::chrono::milliseconds(50));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Message(), "timeout waiting for the browser to finish");

  // A loopback name in any letter case completes; a second redirect is turned away.
  Hit first = Visit(port, "?state=st&exchange_code=c1", fmt::format("LocalHost:{}", port));
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<title>Signed in to Wispen</title>"), std::string::npos);
  EXPECT_NE(first.body.find(R"(<a class="button" href="https://app.test/dashboard?a=1&amp;b=&lt;2&gt;">Go to dashboard</a>)"),
            std::string::npos)
      << first.body;
  EXPECT_NE(first.body.find("#7c5cff"), std::string::npos);
  Hit second = Visit(port, "?state=st&exchange_code=c2");
  EXPECT_NE(second.body.find("Callback already handled"), std::string::npos);
  Hit late_error = Visit(port, "?state=st&error=denied");
  EXPECT_NE(late_error.body.find("Callback already handled"), std::string::npos);

  auto result = s.Wait(std::chrono::seconds(1));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->State, "st");
  EXPECT_EQ(result->Error, "");
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.calls[0], "c1|st|ver");
  EXPECT_EQ(s.CompletePasted(context::Context::Background(), "code3").error().Message(),
            "sign-in already finished");
}

TEST(CallbackServer, ServiceErrorAndFailedExchangeEndTheWait) {
  struct Case {
    std::string query, fail, want;
  };
  for (const Case& c :
       {Case{"?state=st&error=access%20denied", "", "access denied"},
        Case{"?state=st&exchange_code=c1", "expired <code>", "failed to exchange code: expired <code>"}}) {
    ExchangeLog log;
    log.fail = c.fail;
    auto srv = CallbackServer::New("st", "ver", log.Func(), std::chrono::seconds(0));
    ASSERT_TRUE(srv);
    (*srv)->Start();
    Hit h = Visit((*srv)->Port(), c.query);
    EXPECT_NE(h.body.find(EscapeHTML(c.want)), std::string::npos) << h.body;
    auto result = (*srv)->Wait(std::chrono::seconds(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Error, c.want);
    EXPECT_EQ(result->State, "");
  }
  auto missing = CallbackServer::New("st", "ver", nullptr, std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "callback server needs an exchange function");
}

TEST(CallbackServer, PastedAddresses) {
  struct Case {
    std::string pasted;
    std::string want_err;  // empty: completes
    bool sentinel = true;
    std::string want_call = "";
  };
  const std::vector<Case> cases = {
      {"  ", "that is not the sign-in address for this terminal: nothing was pasted"},
      {"\"<>\"", "that is not the sign-in address for this terminal: nothing was pasted"},
      {"http://127.0.0.1:1/callback?state=zz&exchange_code=c",
       "that is not the sign-in address for this terminal: it belongs to a different sign-in"},
      {"http://127.0.0.1:1/callback?state=st",
       "that is not the sign-in address for this terminal: it has no exchange code"},
      {"abc/def",
       "that is not the sign-in address for this terminal: paste the whole address from the "
       "browser's address bar"},
      {"abc def",
       "that is not the sign-in address for this terminal: paste the whole address from the "
       "browser's address bar"},
      {"http://127.0.0.1:1/callback?state=st&error=denied", "denied", false},
      {"<http://127.0.0.1:9/callback?state=st&exchange_code=c9>", "", true, "c9|st|ver"},
      {"'http://other.example/x?exchange_code=c8&state=st'", "", true, "c8|st|ver"},
      {"bare-code_7", "", true, "bare-code_7|st|ver"},
  };
  for (const auto& c : cases) {
    ExchangeLog log;
    auto srv = CallbackServer::New("st", "ver", log.Func(), std::chrono::seconds(1));
    ASSERT_TRUE(srv);
    Status st = (*srv)->CompletePasted(context::Context::Background(), c.pasted);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << c.pasted << ": " << st.error().Message();
      ASSERT_EQ(log.Count(), 1u) << c.pasted;
      EXPECT_EQ(log.calls[0], c.want_call);
      auto r = (*srv)->Wait(std::chrono::milliseconds(100));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->State, "st");
      continue;
    }
    ASSERT_FALSE(st) << c.pasted;
    EXPECT_EQ(st.error().Message(), c.want_err) << c.pasted;
    EXPECT_EQ(errors::Is(st.error(), ErrNotSignInAddress), c.sentinel) << c.pasted;
    EXPECT_EQ(log.Count(), 0u);
  }
}

TEST(PostJSON, AnswersAndErrors) {
  auto srv = http::LoopbackServer::Listen();
  ASSERT_TRUE(srv);
  std::string seen;
  (*srv)->Handle("/api", [&](const http::ServerRequest& req, http::ServerResponse& res) {
    seen = fmt::format("{} {} {} {} {}", req.method, req.Header("Content-Type"),
                       req.Header("Accept"), req.Header("User-Agent"), req.body);
    std::string mode = req.Query("mode");
    res.content_type = "application/json";
    if (mode == "ok") {
      res.body = R"({"x":1})";
    } else if (mode == "detail") {
      res.status = 400;
      res.body = R"({"detail":"bad input","error":"other"})";
    } else if (mode == "error") {
      res.status = 403;
      res.body = R"({"detail":"","error":"denied"})";
    } else if (mode == "text") {
      res.status = 502;
      res.body = "  upstream down \n";
    } else {
      res.status = 500;
    }
  });
  (*srv)->Start();
  const std::string base = fmt::format("http://127.0.0.1:{}/api", (*srv)->Port());
  auto ctx = context::Context::Background();

  auto ok = PostJSON(ctx, std::nullopt, base + "?mode=ok", R"({"a":1})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, R"({"x":1})");
  EXPECT_EQ(seen, R"(POST application/json application/json wispen-cli {"a":1})");

  struct Case {
    std::string mode;
    int status;
    std::string message;
  };
  for (const Case& c : {Case{"detail", 400, "bad input"}, Case{"error", 403, "denied"},
                        Case{"text", 502, "upstream down"},
                        Case{"empty", 500, "request failed with status 500"}}) {
    auto r = PostJSON(ctx, std::nullopt, base + "?mode=" + c.mode, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(HTTPStatusOf(errors::Wrap(r.error(), "outer")), c.status);
  }
  (*srv)->Shutdown();
  auto down = PostJSON(ctx, HTTPClient{.timeout = std::chrono::seconds(2)}, base, "{}");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("request to " + base + " failed: "))
      << down.error().Message();
  EXPECT_FALSE(HTTPStatusOf(down.error()));
}

TEST(Dashboard, Addresses) {
  testutil::Override env{Getenv, [](const std::string&) -> std::optional<std::string> {
                           return std::nullopt;
                         }};
  EXPECT_EQ(NormalizeDashboardURL("  https://x.test///  "), "https://x.test");
  EXPECT_EQ(NormalizeDashboardURL(" "), "https://app.wispen.dev");
  EXPECT_EQ(ResolveDashboardURL(""), "https://app.wispen.dev");
  EXPECT_EQ(ResolveDashboardURL("https://o.test/"), "https://o.test");
  EXPECT_EQ(DashboardHomeURL("https://x.test/dashboard/"), "https://x.test/dashboard");
  EXPECT_EQ(DashboardHomeURL("https://x.test/"), "https://x.test/dashboard");
  EXPECT_EQ(DashboardHomeURL(""), "https://app.wispen.dev/dashboard");
  testutil::Override env2{Getenv, [](const std::string& n) -> std::optional<std::string> {
                            if (n == "WISPEN_DASHBOARD_URL") return "https://env.test/";
                            return std::nullopt;
                          }};
  EXPECT_EQ(ResolveDashboardURL(""), "https://env.test");
  EXPECT_EQ(ResolveDashboardURL("https://o.test"), "https://o.test");
}

TEST(Browser, DisplayCheckAndOpener) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool wsl;
    std::vector<std::string> on_path;
    std::string want_err;  // empty: opens
    std::string want_start;
  };
  const std::string url = "https://app.test/cli/auth?x=1";
  const std::vector<Case> cases = {
      {"ssh local display", {{"SSH_CONNECTION", "1 2 3 4"}, {"DISPLAY", ":0"}}, false, {"xdg-open"},
       "no browser can be opened on this machine: this is an SSH session", ""},
      {"ssh unix display", {{"SSH_TTY", "/dev/pts/1"}, {"DISPLAY", "unix:0"}}, false, {"xdg-open"},
       "no browser can be opened on this machine: this is an SSH session", ""},
      {"ssh forwarded X11", {{"SSH_TTY", "/dev/pts/1"}, {"DISPLAY", "localhost:10.0"}}, false,
       {"xdg-open"}, "", "xdg-open " + url},
      {"no display", {}, false, {"xdg-open"},
       "no browser can be opened on this machine: DISPLAY and WAYLAND_DISPLAY are not set", ""},
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, false, {"xdg-open"}, "", "xdg-open " + url},
      {"wsl wslview", {}, true, {"wslview", "rundll32.exe"}, "", "wslview " + url},
      {"wsl rundll32", {}, true, {"rundll32.exe"}, "",
       "rundll32.exe url.dll,FileProtocolHandler " + url},
      {"wsl without opener", {}, true, {},
       "no browser can be opened on this machine: DISPLAY and WAYLAND_DISPLAY are not set", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> started;
    testutil::Override g1{Getenv, [&](const std::string& n) -> std::optional<std::string> {
                            auto it = c.env.find(n);
                            if (it == c.env.end()) return std::nullopt;
                            return it->second;
                          }};
    testutil::Override g2{IsWSL, [&] { return c.wsl; }};
    testutil::Override g3{LookPath, [&](const std::string& p) -> std::string {
                            for (const auto& q : c.on_path) {
                              if (q == p) return "/bin/" + p;
                            }
                            return "";
                          }};
    testutil::Override g4{StartProcess,
                          [&](const std::string& p, const std::vector<std::string>& args) -> Status {
                            std::string line = p;
                            for (const auto& a : args) line += " " + a;
                            started.push_back(line);
                            return {};
                          }};
    Status st = OpenBrowser(url);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      ASSERT_EQ(started.size(), 1u) << c.name;
      EXPECT_EQ(started[0], c.want_start) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_err) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), ErrNoBrowser)) << c.name;
      EXPECT_TRUE(started.empty()) << c.name;
    }
  }
}

// The real process start: a recording xdg-open first on PATH receives the
// address, and the opener is not waited for.
class OpenerProcessTest : public testutil::TempHomeTest {};

TEST_F(OpenerProcessTest, RecordingXdgOpenReceivesTheAddress) {
  fs::path bin = TempDir() / "bin";
  fs::path out = TempDir() / "opened.txt";
  testutil::WriteFileOrDie(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out.string() + ".tmp\nmv " +
                               out.string() + ".tmp " + out.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  SetEnv("DISPLAY", ":0");
  SetEnv("SSH_CONNECTION", std::nullopt);
  SetEnv("SSH_TTY", std::nullopt);
  SetEnv("WSL_DISTRO_NAME", std::nullopt);
  SetEnv("WSL_INTEROP", std::nullopt);
  testutil::Override wsl{IsWSL, [] { return false; }};
  ASSERT_TRUE(OpenBrowser("https://app.test/cli/auth?port=1&state=x"));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testutil::ReadFileOrDie(out), "https://app.test/cli/auth?port=1&state=x\n");

  SetEnv("PATH", (TempDir() / "empty").string());
  Status missing = OpenBrowser("https://app.test/");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errors::Is(missing.error(), ErrNoBrowser));
}

}  // namespace
}  // namespace wispen::auth
