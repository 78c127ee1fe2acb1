#include "cmd/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "cmd/root.h"
#include "internal/account/account.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/onboarding/profile.h"
#include "internal/telemetry/telemetry.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "lib/testutil/tmux.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

struct Captured {
  std::vector<std::string> events;    // "name {props}"
  std::vector<std::string> identify;  // "email|id"
};

class AccountCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(analyticsInit)>>(
        analyticsInit, [](const AnalyticsInitOptions&) {}));
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(analyticsEnabled)>>(
        analyticsEnabled, [] { return false; }));
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(analyticsCapture)>>(
        analyticsCapture, [this](std::string_view e, json::Value p) {
          captured.events.push_back(std::string(e) + " " + json::Encode(p, json::WriteOptions{.keep_value_order = true}));
        }));
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(analyticsIdentify)>>(
        analyticsIdentify, [this](std::string_view email, std::string_view id) {
          captured.identify.push_back(std::string(email) + "|" + std::string(id));
        }));
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(loginInput)>>(
        loginInput, [](cli::Command&) { return -1; }));
    guards_.emplace_back(std::make_shared<testutil::Override<decltype(isSuperuser)>>(
        isSuperuser, [this] { return superuser; }));
  }
  void TearDown() override {
    guards_.clear();
    testutil::TempHomeTest::TearDown();
  }

  fs::path SessionFile() const { return Home() / ".wispen" / "auth" / "session.json"; }

  struct Run {
    Status status;
    std::string out, err;
  };
  Run Wispen(std::vector<std::string> args) {
    auto root = NewRootCommand();
    cli::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    Status st = root->Execute(args);
    Run r{st, out.str(), err.str()};
    EXPECT_EQ((r.out + r.err).find("tok-SECRET"), std::string::npos) << r.out << r.err;
    return r;
  }

  Captured captured;
  bool superuser = false;

 private:
  std::vector<std::shared_ptr<void>> guards_;
};

const std::vector<std::string> kAllScopes = {"profile:read", "device:enroll", "mcp:token:create",
                                             "traces:write"};

TEST_F(AccountCommandTest, WhoamiReportsTheStoredSession) {
  const std::string path = SessionFile().string();
  auto r = Wispen({"whoami", "--json"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, R"({"signed_in":false,"expires_at":"0001-01-01T00:00:00Z","user":{"id":"","email":""},"session_path":")" +
                       path + "\"}\n");
  r = Wispen({"whoami"});
  EXPECT_EQ(r.out, "Not signed in. Run `wispen login`.\nSession: " + path + "\n");

  struct Case {
    std::string name, file, want;
  };
  const std::string base = "http://127.0.0.1:9";
  const std::vector<Case> cases = {
      {"newer schema", R"({"schema_version":2,"base_url":"https://a.test","access_token":"tok-SECRET","user":{"id":"u1","email":"a@b.test"}})",
       "Not signed in. Run `wispen login`.\nSession: " + path + "\n"},
      {"organizations",
       account::cloudfake::SessionJSON(
           base, kAllScopes,
           R"("organizations":[{"id":"o1","name":"Acme"},{"id":"o2","slug":"beta","name":""},{"id":"o3","name":""}])"),
       "Signed in as Ann <a@b.test>\nOrganizations: Acme, beta, o3\nSession expires: "
       "2999-01-01T00:00:00Z\nAuthentication service: " + base + "\nSession: " + path + "\n"},
      {"user without e-mail does not load",
       R"({"schema_version":1,"base_url":"https://a.test","access_token":"tok-SECRET","expires_at":"2001-01-01T01:00:00.5+01:00","user":{"id":"u7","name":"Nameonly","email":""},"active_organization":{"id":"o1","slug":"acme","name":""}})",
       "Not signed in. Run `wispen login`.\nSession: " + path + "\n"},
      {"expired, name and no e-mail shown by id",
       R"({"schema_version":1,"base_url":"https://a.test","access_token":"tok-SECRET","expires_at":"2001-01-01T01:00:00.5+01:00","user":{"id":"u7","email":"x@y.test"},"active_organization":{"id":"o1","slug":"acme","name":""}})",
       "Signed in as x@y.test\nOrganization: acme\nSession expired: 2001-01-01T00:00:00Z\n"
       "Authentication service: https://a.test\nSession: " + path + "\n"},
  };
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(SessionFile(), c.file);
    r = Wispen({"whoami"});
    ASSERT_TRUE(r.status) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

TEST_F(AccountCommandTest, LogoutRevokesAndRemoves) {
  auto r = Wispen({"logout"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "Not signed in.\n");
  r = Wispen({"logout", "--json"});
  EXPECT_EQ(r.out, "{\"revocation_pending\":false,\"signed_out\":true}\n");

  account::cloudfake::FakeCloud cloud;
  testutil::WriteFileOrDie(SessionFile(), account::cloudfake::SessionJSON(cloud.BaseURL(), kAllScopes));
  r = Wispen({"logout"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "Signed out of Wispen. Local credentials removed.\n");
  EXPECT_EQ(r.err, "");
  auto revokes = cloud.RequestsTo("/api/cli/auth/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "POST");
  EXPECT_EQ(revokes[0].Header("Authorization"), "Bearer tok-SECRET");
  EXPECT_EQ(revokes[0].body, R"({"grant_version":"2026-09-01"})");
  EXPECT_FALSE(fs::exists(SessionFile()));

  // The cloud is down: the file goes all the same.
  const std::string down = cloud.BaseURL();
  cloud.Stop();
  testutil::WriteFileOrDie(SessionFile(), account::cloudfake::SessionJSON(down, kAllScopes));
  r = Wispen({"logout", "--json"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"revocation_pending\":true,\"signed_out\":true}\n");
  EXPECT_TRUE(r.err.starts_with(
      "wispen: signed out locally; server revocation could not be confirmed: "))
      << r.err;
  EXPECT_FALSE(fs::exists(SessionFile()));

  // An unreadable session is reported, not revoked, and removed.
  testutil::WriteFileOrDie(SessionFile(), "{broken");
  r = Wispen({"logout"});
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.err.starts_with("wispen: could not read the existing session before logout: parse "
                                "Wispen session: "))
      << r.err;
  EXPECT_EQ(r.out, "Signed out of Wispen. Local credentials removed.\n");
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(AccountCommandTest, LoginStoresTheSessionOwnerOnly) {
  struct Case {
    std::vector<std::string> flags;
    bool json;
  };
  for (const Case& c : {Case{{"--no-browser", "--json"}, true}, Case{{"--headless"}, false}}) {
    fs::remove_all(SessionFile().parent_path());
    account::cloudfake::FakeCloud cloud;
    cloud.user_json = R"({"id":"u1","email":"a@b.test","name":"Ann"})";
    std::vector<std::string> args = {"login", "--auth-url", cloud.BaseURL() + "/"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run r;
    std::thread t([&] { r = Wispen(args); });
    ASSERT_TRUE(cloud.WaitFor("/api/cli/auth/init"));
    auto init = json::Parse(cloud.RequestsTo("/api/cli/auth/init")[0].body);
    ASSERT_TRUE(init);
    int port = static_cast<int>(*init->Find("redirect_port")->AsInt64());
    std::string state = init->Find("state")->text();
    auto url = http::ParseUrl(
        fmt::format("http://127.0.0.1:{}/callback?state={}&exchange_code=c1", port, state));
    std::optional<http::Response> page;
    for (int i = 0; i < 100 && !page; ++i) {
      auto res = http::Get(http::Request{.url = *url});
      if (res) page = *res;
    }
    t.join();
    ASSERT_TRUE(page);
    ASSERT_TRUE(r.status) << r.err;
    const std::string messages = c.json ? r.err : r.out;
    EXPECT_NE(messages.find("Open this URL to sign in to Wispen:\n" + cloud.BaseURL() +
                            "/cli/auth?port=" + std::to_string(port) + "&scopes="),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("From another computer over SSH, forward the port first: ssh -L"),
              std::string::npos);
    EXPECT_NE(messages.find("Waiting for Wispen sign-in...\n"), std::string::npos);
    if (c.json) {
      EXPECT_EQ(r.out, R"({"signed_in":true,"base_url":")" + cloud.BaseURL() +
                           R"(","expires_at":"2999-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.test","name":"Ann"},"scopes":["profile:read","device:enroll","mcp:token:create","traces:write"],"session_path":")" +
                           SessionFile().string() + "\"}\n");
    } else {
      EXPECT_TRUE(r.out.ends_with("Waiting for Wispen sign-in...\nSigned in to Wispen as Ann "
                                  "<a@b.test>.\nSession: " +
                                  SessionFile().string() +
                                  " (0600; access token is never printed)\n"))
          << r.out;
    }
    struct stat st;
    ASSERT_EQ(::stat(SessionFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(SessionFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(testutil::ReadFileOrDie(SessionFile()).find(R"("token_type": "Bearer")"),
              std::string::npos);
    ASSERT_FALSE(captured.events.empty());
    EXPECT_EQ(captured.events.back(), R"(cli_sign_in_completed {"trigger":"login_command"})");
    EXPECT_EQ(captured.identify.back(), "a@b.test|u1");
  }

  SetEnv("WISPEN_AUTH_URL", "http://example.invalid");
  auto r = Wispen({"login", "--no-browser"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.err, "Error: Wispen auth URL must use https://: http://example.invalid\n");
}

TEST_F(AccountCommandTest, InstallEmail) {
  auto bad = validateInstallEmailFlag("a@x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("--email: ")) << bad.error().Message();
  EXPECT_TRUE(validateInstallEmailFlag(""));
  SetEnv("WISPEN_EMAIL", "not-an-email");
  EXPECT_TRUE(validateInstallEmailFlag("")) << "the environment is not validated here";
  EXPECT_FALSE(installEmailGiven(""));

  struct Case {
    std::string name;
    std::string flag;
    std::optional<std::string> env;
    bool session = false;
    bool root = false;
    int64_t home_owner = 0;
    std::string want_event;    // "" when nothing is sent
    std::string want_profile;  // the profile's e-mail afterwards
    std::string want_warning = "";
  };
  const std::vector<Case> cases = {
      {"env", "", " Dev@AcmeCorp.io ", false, false, 0,
       R"(cli_email_submitted {"email_source":"env","email_domain_kind":"work"})", "dev@acmecorp.io"},
      {"flag before env", "me@gmail.com", "dev@acmecorp.io", false, false, 0,
       R"(cli_email_submitted {"email_source":"flag","email_domain_kind":"free"})", "me@gmail.com"},
      {"signed in", "", "dev@acmecorp.io", true, false, 0, "", ""},
      {"root, home of another user", "", "dev@acmecorp.io", false, true, 1000,
       R"(cli_email_submitted {"email_source":"env","email_domain_kind":"work"})", ""},
      {"root, home of root", "", "dev@acmecorp.io", false, true, 0,
       R"(cli_email_submitted {"email_source":"env","email_domain_kind":"work"})", "dev@acmecorp.io"},
      {"invalid env", "", "nope", false, false, 0, "", "", "wispen: ignoring WISPEN_EMAIL: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(Home() / ".wispen");
    captured = {};
    SetEnv("WISPEN_EMAIL", c.env);
    superuser = c.root;
    testutil::Override owner{homeOwner, [&]() -> Result<int64_t> { return c.home_owner; }};
    if (c.session) {
      testutil::WriteFileOrDie(SessionFile(),
                               account::cloudfake::SessionJSON("https://a.test", kAllScopes));
    }
    cli::StringWriter warnings;
    submitInstallEmail(c.flag, warnings);
    if (c.want_event.empty()) {
      EXPECT_TRUE(captured.events.empty()) << c.name;
    } else {
      ASSERT_EQ(captured.events.size(), 1u) << c.name;
      EXPECT_EQ(captured.events[0], c.want_event) << c.name;
      ASSERT_EQ(captured.identify.size(), 1u);
      EXPECT_TRUE(captured.identify[0].ends_with("|")) << "no user id for a submitted e-mail";
    }
    EXPECT_EQ(onboarding::Load().onboarding.email, c.want_profile) << c.name;
    if (c.want_warning.empty()) {
      EXPECT_EQ(warnings.str(), "") << c.name;
    } else {
      EXPECT_TRUE(warnings.str().starts_with(c.want_warning)) << c.name << warnings.str();
    }
  }

  // A completed onboarding keeps its profile untouched; analytics still hear of it.
  superuser = false;
  fs::remove_all(Home() / ".wispen");
  onboarding::Profile done;
  done.onboarding.completed_at = "2026-01-01T00:00:00Z";
  done.onboarding.email = "old@acmecorp.io";
  ASSERT_TRUE(onboarding::Save(done));
  captured = {};
  SetEnv("WISPEN_EMAIL", "new@acmecorp.io");
  cli::StringWriter warnings;
  submitInstallEmail("", warnings);
  EXPECT_EQ(captured.events.size(), 1u);
  EXPECT_EQ(onboarding::Load().onboarding.email, "old@acmecorp.io");
}

TEST_F(AccountCommandTest, WizardEmailAndProfilePermission) {
  onboarding::WizardResult asked;
  asked.email_asked = true;
  asked.email = "x@gmail.com";
  recordWizardEmail(asked);
  asked.email.clear();
  recordWizardEmail(asked);
  onboarding::WizardResult not_asked;
  recordWizardEmail(not_asked);
  ASSERT_EQ(captured.events.size(), 2u);
  EXPECT_EQ(captured.events[0],
            R"(cli_email_submitted {"email_source":"prompt","email_domain_kind":"free"})");
  EXPECT_EQ(captured.events[1], "cli_email_prompt_skipped {}");

  // The real home-owner lookup: stat(2) of the account home.
  ASSERT_EQ(::chown(Home().c_str(), 65534, 65534), 0);
  auto owner = defaultHomeOwner();
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, 65534);
  superuser = true;
  EXPECT_FALSE(onboardingProfileWritable());
  cli::StringWriter warnings;
  onboarding::Profile p;
  p.onboarding.email = "w@acmecorp.io";
  saveWizardEmail(warnings, p);
  EXPECT_FALSE(fs::exists(Home() / ".wispen" / "profile.json"));
  ASSERT_EQ(::chown(Home().c_str(), 0, 0), 0);
  EXPECT_TRUE(onboardingProfileWritable());
  saveWizardEmail(warnings, p);
  EXPECT_EQ(onboarding::Load().onboarding.email, "w@acmecorp.io");
  superuser = false;
  ASSERT_EQ(::chown(Home().c_str(), 65534, 65534), 0);
  EXPECT_TRUE(onboardingProfileWritable());
  EXPECT_EQ(warnings.str(), "");
}

// The install e-mail reaches a real analytics recorder, sent to a loopback sink.
class InstallEmailAnalyticsTest : public testutil::TempHomeTest {
 protected:
  void TearDown() override {
    telemetry::Close();
    testutil::TempHomeTest::TearDown();
  }
};

TEST_F(InstallEmailAnalyticsTest, EnvEmailIsSentToTheIntake) {
  account::cloudfake::FakeCloud sink;
  sink.Script("/ingest/batch/", account::cloudfake::Answer{200, R"({"status":1})"});
  SetEnv("WISPEN_ANALYTICS_URL", sink.BaseURL());
  SetEnv("CI", std::nullopt);
  SetEnv("WISPEN_EMAIL", "dev@acmecorp.io");
  testutil::Override key{telemetry::ProjectKey, [] { return std::string("phc_test"); }};
  testutil::Override su{isSuperuser, [] { return false; }};
  telemetry::InitOptions o;
  o.version = "1.2.3";
  o.install_mode = "user";
  o.environment = std::vector<std::string>{};
  o.clock = [] { return std::chrono::system_clock::from_time_t(1'800'000'000); };
  telemetry::Init(o);
  ASSERT_TRUE(telemetry::Enabled());
  cli::StringWriter warnings;
  submitInstallEmail("", warnings);
  telemetry::Close();
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(onboarding::Load().onboarding.email, "dev@acmecorp.io");
  bool found = false;
  for (const auto& r : sink.RequestsTo("/ingest/batch/")) {
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    for (const auto& m : v->Find("batch")->items()) {
      if (m.Find("event")->text() != "cli_email_submitted") continue;
      found = true;
      EXPECT_EQ(m.Find("properties")->Find("email_source")->text(), "env");
      EXPECT_EQ(m.Find("properties")->Find("email_domain_kind")->text(), "work");
    }
  }
  EXPECT_TRUE(found) << "no cli_email_submitted reached the intake";
}

// The wizard's sign-in draws its screen from the prompts and stores the session.
TEST_F(AccountCommandTest, WizardSignInReportsPromptsAndStores) {
  account::cloudfake::FakeCloud cloud;
  SetEnv("WISPEN_AUTH_URL", cloud.BaseURL());
  struct Recorder : onboarding::Reporter {
    std::mutex mu;
    std::vector<onboarding::SignInPrompt> prompts;
    void Prompt(const onboarding::SignInPrompt& p) override {
      std::lock_guard lock(mu);
      prompts.push_back(p);
    }
  } reporter;
  Result<onboarding::Account> got = errors::New("not run");
  std::thread t([&] {
    got = wizardSignIn(context::Context::Background(), onboarding::SignInRequest{.no_browser = true},
                       reporter);
  });
  ASSERT_TRUE(cloud.WaitFor("/api/cli/auth/init"));
  auto init = json::Parse(cloud.RequestsTo("/api/cli/auth/init")[0].body);
  ASSERT_TRUE(init);
  const int port = static_cast<int>(*init->Find("redirect_port")->AsInt64());
  auto url = http::ParseUrl(fmt::format("http://127.0.0.1:{}/callback?state={}&exchange_code=w",
                                        port, init->Find("state")->text()));
  std::optional<http::Response> page;
  for (int i = 0; i < 100 && !page; ++i) {
    auto res = http::Get(http::Request{.url = *url});
    if (res) page = *res;
  }
  t.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->email, "a@b.test");
  ASSERT_EQ(reporter.prompts.size(), 1u);
  EXPECT_FALSE(reporter.prompts[0].will_open);
  EXPECT_TRUE(reporter.prompts[0].url.starts_with(cloud.BaseURL() + "/cli/auth?port="));
  EXPECT_EQ(reporter.prompts[0].ssh_forward,
            fmt::format("ssh -L {}:127.0.0.1:{} <this machine>", port, port));
  EXPECT_TRUE(fs::exists(SessionFile()));
  ASSERT_FALSE(captured.events.empty());
  EXPECT_EQ(captured.events.back(), R"(cli_sign_in_completed {"trigger":"wizard"})");
}

// `wispen login --no-browser` in a real terminal: tmux runs the built
// executable, send-keys pastes and capture-pane reads the screen.
class TmuxLogin : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(TempDir());
    rc_ = TempDir() / "rc.txt";
  }
  std::string Tmux(const std::string& args) { return tmux_.Run(args); }
  std::string Screen() { return tmux_.Screen(); }
  bool WaitFor(const std::string& text) { return tmux_.WaitFor(text, std::chrono::seconds(10)); }
  testutil::TmuxServer tmux_{testutil::TmuxSocketName("wispen-login"),
                             "capture-pane -p -J -S -100"};
  fs::path rc_;
};

TEST_F(TmuxLogin, PastedCallbackAddressCompletesTheSignIn) {
  account::cloudfake::FakeCloud cloud;
  std::string line = fmt::format(
      "env HOME='{}' WISPEN_TELEMETRY=0 '{}/cmd/wispen' login --no-browser --auth-url '{}'; "
      "echo \"rc=\\$?\" >'{}'; sleep 30",
      Home().string(), WISPEN_BINARY_DIR, cloud.BaseURL(), rc_.string());
  Tmux(fmt::format("new-session -d -x 200 -y 50 \"{}\"", line));
  ASSERT_TRUE(cloud.WaitFor("/api/cli/auth/init"));
  ASSERT_TRUE(WaitFor("Waiting for Wispen sign-in..."));
  auto init = json::Parse(cloud.RequestsTo("/api/cli/auth/init")[0].body);
  ASSERT_TRUE(init);
  const int port = static_cast<int>(*init->Find("redirect_port")->AsInt64());
  const std::string state = init->Find("state")->text();
  std::string screen = Screen();
  EXPECT_NE(screen.find("Signing in from another computer? After you approve, that browser cannot "
                        "reach this\nmachine and shows a connection error. Copy the full address "
                        "from its address bar\n(it starts with http://127.0.0.1) and paste it "
                        "here, then press Enter.\nOr forward the port over SSH before opening the "
                        "URL: ssh -L " +
                        std::to_string(port) + ":127.0.0.1:" + std::to_string(port) +
                        " <this machine>\n"),
            std::string::npos)
      << screen;

  Tmux("send-keys -l 'half of it'");
  Tmux("send-keys Enter");
  ASSERT_TRUE(WaitFor(
      "That is not the sign-in address for this terminal: paste the whole address from the "
      "browser's address bar. Paste the address again, or press Ctrl+C to cancel."));
  Tmux(fmt::format("send-keys -l '<http://127.0.0.1:{}/callback?state={}&exchange_code=typed>'",
                   port, state));
  Tmux("send-keys Enter");
  for (int i = 0; i < 200 && !fs::exists(rc_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(rc_)) << Screen();
  EXPECT_EQ(testutil::ReadFileOrDie(rc_), "rc=0\n") << Screen();
  EXPECT_TRUE(WaitFor("Signed in to Wispen as Ann <a@b.test>."));
  EXPECT_EQ(Screen().find("tok-SECRET"), std::string::npos);
  auto ex = cloud.RequestsTo("/api/cli/auth/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_NE(ex[0].body.find("\"exchange_code\":\"typed\""), std::string::npos);
  EXPECT_TRUE(fs::exists(Home() / ".wispen" / "auth" / "session.json"));
}

}  // namespace
}  // namespace wispen::cmd
