#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/telemetry/telemetry_detail.h"
#include "lib/testutil/testutil.h"

namespace wispen::telemetry {
namespace {

namespace fs = std::filesystem;

EnvLookup MapLookup(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A loopback intake that records every batch it is sent.
class FakeIntake {
 public:
  FakeIntake() {
    server_.Post("/ingest/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      bodies_.push_back(req.body);
      res.set_content("{\"status\":1}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeIntake() {
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Every message of every batch, in order.
  std::vector<json::Value> Messages() {
    std::lock_guard l(mu_);
    std::vector<json::Value> out;
    for (const auto& b : bodies_) {
      auto v = json::Parse(b);
      EXPECT_TRUE(v);
      if (!v) continue;
      EXPECT_EQ(v->Find("api_key")->text(), "phc_test");
      for (const auto& m : v->Find("batch")->items()) out.push_back(m);
    }
    return out;
  }
  size_t Batches() {
    std::lock_guard l(mu_);
    return bodies_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

class TelemetryTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_ANALYTICS_URL", intake_.Origin());
    SetEnv("CI", std::nullopt);
  }
  void TearDown() override {
    Close();
    TempHomeTest::TearDown();
  }
  InitOptions Options(std::string version = "1.2.3", std::string mode = "user") {
    InitOptions o;
    o.version = std::move(version);
    o.install_mode = std::move(mode);
    o.environment = std::vector<std::string>{};
    o.notice = [this](std::string_view t) { notice_ << t; };
    o.show_notice = true;
    o.clock = [] { return std::chrono::system_clock::from_time_t(1'800'000'000); };
    return o;
  }
  const json::Value& Props(const json::Value& m) { return *m.Find("properties"); }

  testutil::Override<std::function<std::string()>> key_{ProjectKey, [] { return "phc_test"; }};
  FakeIntake intake_;
  std::ostringstream notice_;
};

TEST(OptOut, Switches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool out, in;
  } cases[] = {
      {{}, false, false},
      {{{"WISPEN_TELEMETRY", " OFF "}}, true, false},
      {{{"WISPEN_TELEMETRY", "1"}}, false, true},
      {{{"WISPEN_TELEMETRY", "yes"}, {"DO_NOT_TRACK", "1"}}, true, false},
      {{{"WISPEN_TELEMETRY", "on"}, {"DO_NOT_TRACK", "false"}}, false, true},
      {{{"DO_NOT_TRACK", "0"}}, false, false},
      {{{"DO_NOT_TRACK", ""}}, false, false},
      {{{"DO_NOT_TRACK", "anything"}}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptedOut(MapLookup(c.env)), c.out);
    EXPECT_EQ(OptedIn(MapLookup(c.env)), c.in);
  }
}

TEST(InvokingAgent, FromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, "none"},
      {{"CLAUDECODE=1", "CURSOR_AGENT=1"}, "claude_code"},
      {{"CLAUDECODE= ", "CURSOR_AGENT=1"}, "cursor"},
      {{"CODEX_MANAGED_BY_NPM=1"}, "codex"},
      {{"AI_AGENT= My.Agent 2 "}, "my_agent_2"},
      {{"AI_AGENT=none"}, "none"},
      {{"AI_AGENT=!!!"}, "none"},
      {{"AI_AGENT=--x--"}, "x"},
      {{"AI_AGENT=" + std::string(40, 'a')}, std::string(32, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(InvokingAgent(c.env), c.want) << c.want;
}

TEST(Email, IdsAndDomains) {
  EXPECT_EQ(DistinctIDForEmail("  Ada@Example.COM "), DistinctIDForEmail("ada@example.com"));
  EXPECT_EQ(DistinctIDForEmail("ada@example.com").size(), 64u);
  EXPECT_EQ(CompanyDomain("ada@Example.com"), "example.com");
  EXPECT_EQ(CompanyDomain("ada@gmail.com"), "");
  EXPECT_EQ(CompanyDomain("ada@gmx.net"), "");
  EXPECT_TRUE(IsFreeEmailDomain("x@gmx.at"));
  EXPECT_FALSE(IsFreeEmailDomain("x@gmxexample.com"));
  EXPECT_EQ(CompanyDomain("no-at-sign"), "");
}

TEST(Settings, VersionsAndEndpoints) {
  for (auto [v, want] : {std::pair{"1.2.3", true},
                         {"v10.0.1", true},
                         {" 1.2.3 ", true},
                         {"dev", false},
                         {"1.2", false},
                         {"1.2.3-rc1", false},
                         {"", false},
                         {"0.1.0-dev", false}}) {
    EXPECT_EQ(CanCheckVersion(v), want) << v;
  }
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://intake.example", "https://intake.example/ingest"},
      {"https://intake.example:8443/", "https://intake.example:8443/ingest"},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999/ingest"},
      {"http://localhost", "http://localhost/ingest"},
      {"http://[::1]:80", "http://[::1]:80/ingest"},
      {"http://intake.example", std::nullopt},
      {"https://intake.example/path", std::nullopt},
      {"https://user@intake.example", std::nullopt},
      {"https://intake.example?x=1", std::nullopt},
      {"ftp://intake.example", std::nullopt},
      {"http://127.0.0.1.evil.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IngestEndpoint(MapLookup({{"WISPEN_ANALYTICS_URL", c.url}})), c.want) << c.url;
  }
}

TEST_F(TelemetryTest, OptOutsSendAndWriteNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string version, mode;
  } cases[] = {
      {"DO_NOT_TRACK", {{"DO_NOT_TRACK", "1"}, {"WISPEN_TELEMETRY", "1"}}, "1.2.3", "user"},
      {"WISPEN_TELEMETRY", {{"WISPEN_TELEMETRY", "0"}}, "1.2.3", "user"},
      {"dev build", {}, "dev", "user"},
      {"pre-release build", {}, "0.1.0-dev", "user"},
      {"system without opt-in", {}, "1.2.3", "system"},
  };
  for (const auto& c : cases) {
    InitOptions o = Options(c.version, c.mode);
    std::map<std::string, std::string> env = c.env;
    env["WISPEN_ANALYTICS_URL"] = intake_.Origin();
    o.lookup = MapLookup(env);
    Init(o);
    EXPECT_FALSE(Enabled()) << c.name;
    Capture("cli_test");
    Identify("ada@example.com", "u1");
    EXPECT_EQ(RecordTraces("live", {{"claude_code", "t1"}}), 0);
    EXPECT_FALSE(RecordInstalled(std::chrono::system_clock::now()));
    Close();
    EXPECT_EQ(intake_.Batches(), 0u) << c.name;
    EXPECT_EQ(notice_.str(), "") << c.name;
    EXPECT_FALSE(fs::exists(Home() / ".wispen")) << c.name;
  }
  // A system install sends once explicitly opted in.
  InitOptions o = Options("1.2.3", "system");
  o.lookup = MapLookup({{"WISPEN_TELEMETRY", "true"}, {"WISPEN_ANALYTICS_URL", intake_.Origin()}});
  Init(o);
  EXPECT_TRUE(Enabled());
}

TEST_F(TelemetryTest, FirstRunNoticeOnce) {
  Init(Options());
  ASSERT_TRUE(Enabled());
  Init(Options());
  Close();
  Init(Options());
  EXPECT_EQ(notice_.str(),
            "Wispen sends CLI usage data (never prompts, code or file paths). Turn it off with "
            "WISPEN_TELEMETRY=0. Learn more: https://wispen.dev/docs/telemetry\n");
  std::string state = testutil::ReadFileOrDie(Home() / ".wispen" / "telemetry.json");
  EXPECT_EQ(state, "{\n  \"notice_shown_at\": \"2027-01-15T08:00:00Z\"\n}\n");
  EXPECT_EQ(fs::status(Home() / ".wispen" / "telemetry.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TelemetryTest, NoticeOnceAcrossProcesses) {
  std::vector<pid_t> kids;
  fs::path out = TempDir() / "notices";
  fs::create_directories(out);
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::ostringstream s;
      InitOptions o = Options();
      o.notice = [&s](std::string_view t) { s << t; };
      Init(o);
      testutil::WriteFileOrDie(out / std::to_string(i), s.str());
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  int printed = 0;
  for (int i = 0; i < 4; ++i) printed += !testutil::ReadFileOrDie(out / std::to_string(i)).empty();
  EXPECT_EQ(printed, 1);
}

TEST_F(TelemetryTest, CaptureAndIdentify) {
  Init(Options());
  ASSERT_TRUE(Enabled());
  auto install = StoredInstallID(false);
  ASSERT_TRUE(install);
  json::Value p = json::Value::Object();
  p.Set("trigger", json::Value::String("login"));
  Capture("cli_sign_in_completed", p);
  Identify(" Ada@Example.com ", "u1");
  Identify("ada@example.com", "u1");  // already sent: nothing
  Identify("ada@example.com", "u2");  // new user id: a second $set, no alias
  Capture("after");
  Close();
  auto msgs = intake_.Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Find("event")->text(), "cli_sign_in_completed");
  EXPECT_EQ(msgs[0].Find("distinct_id")->text(), *install);
  EXPECT_FALSE(Props(msgs[0]).Find("$process_person_profile")->AsBool());
  EXPECT_TRUE(Props(msgs[0]).Find("$process_person_profile")->is_bool());
  EXPECT_EQ(Props(msgs[0]).Find("trigger")->text(), "login");
  EXPECT_EQ(Props(msgs[0]).Find("product")->text(), "wispen");
  EXPECT_EQ(Props(msgs[0]).Find("surface")->text(), "cli");
  EXPECT_EQ(Props(msgs[0]).Find("wispen_version")->text(), "1.2.3");
  EXPECT_EQ(Props(msgs[0]).Find("install_mode")->text(), "user");
  EXPECT_EQ(Props(msgs[0]).Find("invoking_agent")->text(), "none");

  std::string id = DistinctIDForEmail("ada@example.com");
  EXPECT_EQ(msgs[1].Find("type")->text(), "alias");
  EXPECT_EQ(Props(msgs[1]).Find("alias")->text(), *install);
  EXPECT_EQ(msgs[1].Find("distinct_id")->text(), id);
  EXPECT_EQ(msgs[2].Find("event")->text(), "$set");
  EXPECT_EQ(Props(msgs[2]).Find("$set")->Find("email")->text(), "ada@example.com");
  EXPECT_EQ(Props(msgs[2]).Find("$set")->Find("wispen_user_id")->text(), "u1");
  EXPECT_EQ(Props(msgs[2]).Find("$set_once")->Find("first_surface")->text(), "cli");
  EXPECT_EQ(Props(msgs[2]).Find("$groups")->Find("company")->text(), "example.com");
  EXPECT_EQ(msgs[3].Find("event")->text(), "$set");
  EXPECT_EQ(Props(msgs[3]).Find("$set")->Find("wispen_user_id")->text(), "u2");
  EXPECT_EQ(msgs[4].Find("distinct_id")->text(), id);
  EXPECT_EQ(Props(msgs[4]).Find("$process_person_profile"), nullptr);

  // A later process starts identified from the state file.
  Init(Options());
  IdentifyIfAnonymous("other@example.org", "u9");
  Capture("later");
  Close();
  msgs = intake_.Messages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[5].Find("distinct_id")->text(), id);
}

TEST_F(TelemetryTest, IdentifyIfAnonymousOnce) {
  Init(Options());
  IdentifyIfAnonymous("bo@gmail.com", "");
  IdentifyIfAnonymous("bo@gmail.com", "");
  Close();
  auto msgs = intake_.Messages();
  ASSERT_EQ(msgs.size(), 2u);  // alias and $set
  EXPECT_EQ(Props(msgs[1]).Find("$groups"), nullptr);
  EXPECT_EQ(Props(msgs[1]).Find("$set")->Find("wispen_user_id"), nullptr);
}

TEST_F(TelemetryTest, TracesAreReportedOnce) {
  Init(Options());
  std::vector<Trace> traces;
  for (int i = 0; i < 60; ++i) traces.push_back({"claude_code", fmt::format("t{}", i)});
  traces.push_back({"", "x"});
  traces.push_back({"claude_code", ""});
  EXPECT_EQ(RecordTraces("backfill", traces), 50);
  EXPECT_EQ(RecordTraces("backfill", traces), 0);
  EXPECT_EQ(RecordTraces("live", {{"Claude_Code", "t1"}, {"my_runtime", "t1"}}), 2);
  Close();
  auto msgs = intake_.Messages();
  ASSERT_EQ(msgs.size(), 52u);
  EXPECT_TRUE(Props(msgs[0]).Find("is_first_for_device")->AsBool());
  EXPECT_FALSE(Props(msgs[1]).Find("is_first_for_device")->AsBool());
  EXPECT_EQ(Props(msgs[0]).Find("harness")->text(), "claude_code");
  EXPECT_EQ(Props(msgs[0]).Find("source")->text(), "backfill");
  EXPECT_EQ(Props(msgs[50]).Find("harness")->text(), "other");
  EXPECT_EQ(Props(msgs[51]).Find("harness")->text(), "other");
  auto ledger =
      json::Parse(testutil::ReadFileOrDie(Home() / ".wispen" / "telemetry-sessions.json"));
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->Find("seen")->items().size(), 62u);
  EXPECT_EQ(ledger->Find("seen")->items()[0].text().size(), 32u);
}

TEST_F(TelemetryTest, StoredPositionsAndInstallTime) {
  Init(Options());
  EXPECT_FALSE(InstalledBefore());
  auto t = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_TRUE(RecordInstalled(t));
  EXPECT_FALSE(RecordInstalled(t + std::chrono::hours(1)));
  EXPECT_TRUE(InstalledBefore());
  EXPECT_FALSE(LiveTrace());
  EXPECT_TRUE(SetLiveTrace({42, "log-a", t}));
  auto p = LiveTrace();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, 42);
  EXPECT_EQ(p->log_id, "log-a");
  EXPECT_EQ(p->saved_at, t);
}

TEST_F(TelemetryTest, OptOutEnvForChildren) {
  SetEnv("WISPEN_TELEMETRY", std::nullopt);
  SetEnv("DO_NOT_TRACK", "1");
  EXPECT_EQ(OptOutEnv(), (std::vector<std::string>{"DO_NOT_TRACK=1", "WISPEN_TELEMETRY=0"}));
  SetEnv("DO_NOT_TRACK", std::nullopt);
  SetEnv("WISPEN_TELEMETRY", "yes");
  Init(Options());
  ASSERT_TRUE(Enabled());
  EXPECT_EQ(OptOutEnv(), (std::vector<std::string>{"WISPEN_TELEMETRY=yes"}));
}

TEST_F(TelemetryTest, ExitIsBoundedWhenTheIntakeNeverAnswers) {
  // A listener that never accepts: connections complete in the backlog and
  // the upload waits for an answer that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(fd, 16), 0);
  SetEnv("WISPEN_ANALYTICS_URL", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));
  Init(Options());
  ASSERT_TRUE(Enabled());
  for (int i = 0; i < 300; ++i) Capture("cli_test");
  auto start = std::chrono::steady_clock::now();
  Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  ::close(fd);
}

}  // namespace
}  // namespace wispen::telemetry
