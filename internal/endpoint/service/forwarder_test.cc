#include "internal/endpoint/service/forwarder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
namespace scm = sys::standin;
using namespace std::chrono_literals;
using testing::Fail;
using testing::ModeOf;
using testing::Recorder;

std::string VerifyForwarderUnit(const std::string& path) {
  auto run = RunTool("systemd-analyze", {"verify", path});
  std::string out = run.output;
  if (run.error) out += "\n" + run.error->Message();
  return out;
}

ForwarderSpec NetdLikeSpec() {
  ForwarderSpec s;
  s.Label = "com.wispen.endpoint.netd";
  s.Description = "Wispen network proxy (wispen-netd)";
  s.Sockets = {{"Listener", "127.0.0.1", 8899}};
  return s;
}

class ForwarderSystemdTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = (TempDir() / "bin" / "vector").string();
    fs::create_directories(TempDir() / "bin");
    fs::copy_file(WISPEN_FAKE_SHIPPER, program_);
    config_ = (TempDir() / "vector.yaml").string();
    testutil::WriteFileOrDie(config_, "sources: {}\n");
    system_dir_.emplace(SystemdSystemDir, (TempDir() / "etc-systemd-system").string());
    fakes_.emplace(TempDir() / "fakes", std::vector<std::string>{"systemctl"});
  }
  void TearDown() override {
    fakes_.reset();
    system_dir_.reset();
    TempHomeTest::TearDown();
  }
  std::string program_, config_;
  std::optional<testutil::Override<std::string>> system_dir_;
  std::optional<testing::PathFakes> fakes_;
  testutil::Override<std::function<bool()>> init_{systemdIsInit, [] { return true; }};
};

TEST_F(ForwarderSystemdTest, CloudAndSentinelUnits) {
  ForwarderManager cloud{false, "systemd", {}};
  auto path = cloud.WriteUnit(program_, config_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (TempDir() / "etc-systemd-system/wispen-morvellan-forwarder.service").string());
  EXPECT_EQ(ModeOf(*path), 0644u);
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "[Unit]\n"
            "Description=Wispen endpoint forwarder to Morvellan managed ingest\n"
            "Documentation=" +
                DocumentationURL("/cli/endpoint-connect") +
                "\n"
                "After=network-online.target\n"
                "Wants=network-online.target\n"
                "\n"
                "[Service]\n"
                "Type=simple\n"
                "ExecStart=\"" +
                program_ + "\" --config \"" + config_ +
                "\"\n"
                "Restart=always\n"
                "RestartSec=5\n"
                "StandardOutput=journal\n"
                "StandardError=journal\n"
                "User=root\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(VerifyForwarderUnit(*path), "");
  EXPECT_EQ(fakes_->Calls(), (std::vector<std::string>{"systemctl daemon-reload"}));

  ForwarderManager sentinel{false, "", SentinelForwarderSpec("login.microsoftonline.us")};
  auto spath = sentinel.WriteUnit(program_, config_);
  ASSERT_TRUE(spath) << spath.error().Message();
  std::string unit = testutil::ReadFileOrDie(*spath);
  EXPECT_NE(unit.find("ExecStart=\"" + program_ + "\" --config \"" + config_ +
                      "\" \"--graceful-shutdown-limit-secs\" \"10\"\n"
                      "Environment=\"AZURE_AUTHORITY_HOST=login.microsoftonline.us\"\n"
                      "Restart=always\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(VerifyForwarderUnit(*spath), "");

  // A user unit goes under the home and wants the default target.
  ForwarderManager user{true, "systemd", {}};
  auto upath = user.WriteUnit(program_, config_);
  ASSERT_TRUE(upath);
  EXPECT_EQ(*upath, (Home() / ".config/systemd/user/wispen-morvellan-forwarder.service").string());
  std::string utext = testutil::ReadFileOrDie(*upath);
  EXPECT_EQ(utext.find("User=root"), std::string::npos);
  EXPECT_NE(utext.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(fakes_->Calls().back(), "systemctl --user daemon-reload");

  // A newline in a value would add unit lines: refused before writing.
  auto bad = cloud.WriteUnit(program_, config_ + "\nExecStartPre=/bin/sh");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("control character"), std::string::npos);
}

TEST_F(ForwarderSystemdTest, UnitCurrentLoadStatusAndUnload) {
  ForwarderManager m{false, "systemd", {}};
  // No unit file yet: an error, not false.
  auto missing = m.UnitCurrent(program_, config_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist)) << missing.error().Message();
  auto path = m.WriteUnit(program_, config_);
  ASSERT_TRUE(path);
  auto current = m.UnitCurrent(program_, config_);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  auto other = m.UnitCurrent(program_, config_ + "x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  std::string text = testutil::ReadFileOrDie(*path);
  text[text.size() - 2] = 'X';
  testutil::WriteFileOrDie(*path, text);
  current = m.UnitCurrent(program_, config_);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);
  EXPECT_TRUE(m.Installed());

  fakes_->ClearCalls();
  ASSERT_TRUE(m.Load());
  ASSERT_TRUE(m.Restart());
  EXPECT_EQ(fakes_->Calls(),
            (std::vector<std::string>{"systemctl enable --now wispen-morvellan-forwarder.service",
                                      "systemctl restart wispen-morvellan-forwarder.service",
                                      "systemctl enable --now wispen-morvellan-forwarder.service",
                                      "systemctl restart wispen-morvellan-forwarder.service"}));
  fakes_->Answer("systemctl", {"restart", "wispen-morvellan-forwarder.service"}, "boom\n", 1);
  auto failed = m.Load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "systemctl restart wispen-morvellan-forwarder.service failed: boom: exit status 1");

  struct Case {
    std::string enabled, active;
    bool loaded, running;
    std::string message;
  };
  const Case cases[] = {
      {"disabled", "active", true, true, ""},
      {"enabled", "inactive", true, false, ""},
      {"static", "failed", true, false, ""},
      {"disabled", "inactive", false, false, "forwarder not installed"},
      {"", "", false, false, "forwarder not installed"},
  };
  for (const auto& c : cases) {
    fakes_->Answer("systemctl", {"is-enabled", "wispen-morvellan-forwarder.service"},
                   c.enabled + "\n", c.enabled == "enabled" ? 0 : 1);
    fakes_->Answer("systemctl", {"is-active", "wispen-morvellan-forwarder.service"},
                   c.active + "\n", c.active == "active" ? 0 : 3);
    auto st = m.Status();
    EXPECT_EQ(st.Label, "wispen-morvellan-forwarder.service");
    EXPECT_EQ(st.Kind, "systemd");
    EXPECT_EQ(st.Loaded, c.loaded) << c.enabled << "/" << c.active;
    EXPECT_EQ(st.Running, c.running) << c.enabled << "/" << c.active;
    EXPECT_EQ(st.Message, c.message) << c.enabled << "/" << c.active;
  }

  // Unload disables and stops; a unit systemd does not know is no error.
  fakes_->ClearCalls();
  ASSERT_TRUE(m.Unload());
  EXPECT_EQ(
      fakes_->Calls(),
      (std::vector<std::string>{"systemctl disable --now wispen-morvellan-forwarder.service"}));
  fakes_->Answer("systemctl", {"disable", "--now", "wispen-morvellan-forwarder.service"},
                 "Failed to disable unit: Unit file wispen-morvellan-forwarder.service does not "
                 "exist.\n",
                 1);
  EXPECT_TRUE(m.Unload());
  fakes_->Answer("systemctl", {"disable", "--now", "wispen-morvellan-forwarder.service"},
                 "Access denied\n", 4);
  auto denied = m.Unload();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(),
            "systemctl disable --now wispen-morvellan-forwarder.service failed: Access denied: "
            "exit status 4");
  m.RemoveUnits();
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(m.Installed());
}

TEST_F(ForwarderSystemdTest, UnsupportedManagers) {
  testutil::Override no_init{systemdIsInit, [] { return false; }};
  const std::string systemd_reason =
      "systemd is not PID 1 on this host, so the forwarder cannot be installed as a service";
  const std::string general =
      "the Morvellan forwarder needs launchd or systemd to stay running; on this host run Vector "
      "yourself with the config from `wispen endpoint morvellan install-pack`";
  struct Case {
    std::string kind;
    std::string reason;
    std::string label;
  };
  const Case cases[] = {
      {"systemd", systemd_reason, "wispen-morvellan-forwarder.service"},
      {"launchd", "launchd service management is supported only on macOS",
       "com.wispen.endpoint.morvellan-forwarder"},
      {"none", general, "com.wispen.endpoint.morvellan-forwarder"},
      {"", general, "com.wispen.endpoint.morvellan-forwarder"},  // no systemd: "none"
  };
  for (const auto& c : cases) {
    ForwarderManager m{false, c.kind, {}};
    EXPECT_FALSE(m.Supported()) << c.kind;
    EXPECT_EQ(m.UnsupportedReason(), c.reason) << c.kind;
    EXPECT_EQ(m.Label(), c.label) << c.kind;
    for (auto st : {m.Load(), m.Restart()}) {
      ASSERT_FALSE(st) << c.kind;
      EXPECT_EQ(st.error().Message(), c.reason);
    }
    auto w = m.WriteUnit(program_, config_);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.reason);
    EXPECT_TRUE(m.Unload()) << c.kind;
    auto st = m.Status();
    EXPECT_EQ(st.Message, c.reason);
    EXPECT_FALSE(st.Loaded || st.Running);
  }
  EXPECT_EQ(fakes_->Calls(), std::vector<std::string>{});
  // The unsupported "none" kind uses the launchd path rule.
  ForwarderManager none{false, "none", {}};
  EXPECT_EQ(*none.UnitPath(), LaunchDaemonsDir + "/com.wispen.endpoint.morvellan-forwarder.plist");
  // An empty spec is the cloud forwarder's.
  ForwarderManager empty{true, "systemd", {}};
  ForwarderManager explicit_spec{true, "systemd", MorvellanForwarderSpec()};
  EXPECT_EQ(*empty.UnitPath(), *explicit_spec.UnitPath());
  EXPECT_EQ(*empty.unitContent(program_, config_), *explicit_spec.unitContent(program_, config_));
  EXPECT_TRUE(ScriptForwarderStatuses().empty());
  EXPECT_TRUE(RemoveScriptForwarders(true));
  EXPECT_TRUE(RestoreScriptForwarders());
}

// launchd over an in-process launchctl and a clock that sleeping advances.
class ForwarderLaunchdTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    daemons_.emplace(LaunchDaemonsDir, (TempDir() / "LaunchDaemons").string());
    logs_.emplace(LaunchdSystemLogDir, (TempDir() / "Logs").string());
  }
  void TearDown() override {
    logs_.reset();
    daemons_.reset();
    TempHomeTest::TearDown();
  }
  std::optional<testutil::Override<std::string>> daemons_, logs_;
  Recorder rec_;
  std::chrono::nanoseconds slept_{0};
  testutil::Override<ToolRunner> launchctl_{runLaunchctl, rec_.Runner()};
  testutil::Override<std::function<std::string()>> platform_{sys::standin::Platform,
                                                             [] { return std::string("darwin"); }};
  testutil::Override<std::function<void(std::chrono::nanoseconds)>> sleep_{
      Sleep, [this](std::chrono::nanoseconds d) { slept_ += d; }};
};

TEST_F(ForwarderLaunchdTest, NetdPlistWithEnvironmentAndSockets) {
  ForwarderSpec spec = NetdLikeSpec();
  spec.Env = {"A=1&2", "BARE"};
  spec.Args = {"--flag"};
  ForwarderManager m{false, "", spec};
  EXPECT_TRUE(m.Supported());
  EXPECT_EQ(m.resolvedKind(), "launchd");
  auto path = m.WriteUnit("/opt/wispen/bin/wispen-netd", "/var/lib/wispen/netd/netd.json");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (TempDir() / "LaunchDaemons/com.wispen.endpoint.netd.plist").string());
  EXPECT_EQ(ModeOf(*path), 0644u);
  std::string logs = (TempDir() / "Logs").string();
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.wispen.endpoint.netd</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/opt/wispen/bin/wispen-netd</string>\n"
            "    <string>--config</string>\n"
            "    <string>/var/lib/wispen/netd/netd.json</string>\n"
            "    <string>--flag</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>A</key>\n"
            "    <string>1&amp;2</string>\n"
            "    <key>BARE</key>\n"
            "    <string></string>\n"
            "  </dict>\n"
            "  <key>Sockets</key>\n"
            "  <dict>\n"
            "    <key>Listener</key>\n"
            "    <dict>\n"
            "      <key>SockNodeName</key>\n"
            "      <string>127.0.0.1</string>\n"
            "      <key>SockServiceName</key>\n"
            "      <string>8899</string>\n"
            "      <key>SockType</key>\n"
            "      <string>stream</string>\n"
            "      <key>SockFamily</key>\n"
            "      <string>IPv4</string>\n"
            "    </dict>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>ThrottleInterval</key>\n"
            "  <integer>10</integer>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>" +
                logs +
                "/com.wispen.endpoint.netd.out</string>\n"
                "  <key>StandardErrorPath</key>\n"
                "  <string>" +
                logs +
                "/com.wispen.endpoint.netd.err</string>\n"
                "</dict>\n"
                "</plist>\n");
  auto current = m.UnitCurrent("/opt/wispen/bin/wispen-netd", "/var/lib/wispen/netd/netd.json");
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  EXPECT_EQ(m.Label(), "com.wispen.endpoint.netd");
  // A user-mode plist lies in the home's LaunchAgents.
  ForwarderManager user{true, "", {}};
  EXPECT_EQ(
      *user.UnitPath(),
      (Home() / "Library/LaunchAgents/com.wispen.endpoint.morvellan-forwarder.plist").string());
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(ForwarderLaunchdTest, LoadRestartTimeLimitsAndStatus) {
  ForwarderManager m{false, "", NetdLikeSpec()};
  ASSERT_TRUE(m.WriteUnit("/p", "/c"));
  std::string plist = *m.UnitPath();
  const std::string target = "system/com.wispen.endpoint.netd";

  // The old job never goes away: 75 s, then the error.
  rec_.answer = [](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "print") return {"state = running\npid = 42\n", std::nullopt};
    return {};
  };
  auto stuck = m.Load();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(
      stuck.error().Message(),
      "the previous forwarder did not stop within 1m15s; check `launchctl print " + target + "`");
  EXPECT_GE(slept_, 74s);

  // Loaded but never running: 10 s, then the error.
  bool booted = false;
  rec_.calls.clear();
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "bootstrap") booted = true;
    if (a[0] == "print") {
      if (!booted) return Fail("Could not find service \"com.wispen.endpoint.netd\" in domain");
      return {"state = waiting\n", std::nullopt};
    }
    return {};
  };
  slept_ = 0s;
  auto idle = m.Load();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Message(),
            "the forwarder was loaded but has not started within 10s; check `launchctl print " +
                target + "` and Vector's log");
  EXPECT_EQ(rec_.calls.front(), "bootout " + target);
  EXPECT_NE(std::find(rec_.calls.begin(), rec_.calls.end(), "bootstrap system " + plist),
            rec_.calls.end());

  // Restart of a job launchd does not know falls back to Load.
  booted = false;
  rec_.calls.clear();
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "kickstart") return Fail("Could not find service \"com.wispen.endpoint.netd\"");
    if (a[0] == "bootstrap") booted = true;
    if (a[0] == "print") {
      if (!booted) return Fail("Could not find service \"com.wispen.endpoint.netd\" in domain");
      return {"state = running\npid = 7\n", std::nullopt};
    }
    return {};
  };
  ASSERT_TRUE(m.Restart());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"kickstart -k " + target, "bootout " + target,
                                                  "print " + target, "bootstrap system " + plist,
                                                  "print " + target}));
  // A known job restarts in place; not running within 10 s is an error.
  rec_.calls.clear();
  rec_.answer = [](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "print") return {"state = waiting\n", std::nullopt};
    return {};
  };
  auto slow = m.Restart();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(),
            "com.wispen.endpoint.netd was restarted but is not running within 10s; check "
            "`launchctl print " +
                target + "`");

  // Status: print fails with its output as the message; else loaded.
  rec_.answer = [](const std::vector<std::string>&) -> ToolOutput {
    return Fail("Could not find service \"com.wispen.endpoint.netd\" in domain for system\n");
  };
  auto gone = m.Status();
  EXPECT_EQ(
      StatusJSON(gone),
      R"({"label":"com.wispen.endpoint.netd","loaded":false,"running":false,"message":"Could not find service \"com.wispen.endpoint.netd\" in domain for system","kind":"launchd"})");
  // Unload is a bootout; a job that is not there is no error.
  EXPECT_TRUE(m.Unload());
  rec_.answer = [](const std::vector<std::string>&) -> ToolOutput {
    return {"pid = 9\n", std::nullopt};
  };
  auto up = m.Status();
  EXPECT_TRUE(up.Loaded && up.Running);
  m.RemoveUnits();
  EXPECT_FALSE(fs::exists(plist));
}

// Windows on the stand-ins: the platform value, a Service Control Manager on
// a fake clock, and real detached children for the supervised variant.
class ForwarderWindowsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    scm_.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
    program_ = (TempDir() / "vector").string();
    fs::create_directories(TempDir());
    fs::copy_file(WISPEN_FAKE_SHIPPER, program_);
    config_ = (TempDir() / "vector.yaml").string();
    testutil::WriteFileOrDie(config_, "sources: {}\n");
  }
  std::chrono::system_clock::time_point now_{std::chrono::hours(490000)};
  scm::FakeServiceControlManager scm_;
  std::string program_, config_;
  testutil::Override<std::function<std::string()>> platform_{scm::Platform,
                                                             [] { return std::string("windows"); }};
  testutil::Override<sys::Clock> clock_{sys::Now, [this] { return now_; }};
  testutil::Override<std::function<Result<scm::ServiceControlManager*>()>> connect_{
      scm::ConnectScm, scm_.Connector()};
  testutil::Override<std::chrono::nanoseconds> window_{ForwarderStartWindow,
                                                       std::chrono::milliseconds(500)};
};

TEST_F(ForwarderWindowsTest, SupervisedUserForwarder) {
  ForwarderManager m{true, "", {}};
  EXPECT_TRUE(m.Supported());
  EXPECT_TRUE(m.StartsWhenStopped());
  EXPECT_FALSE(m.RestoresRegistration());
  EXPECT_EQ(m.Label(), "morvellan-forwarder");
  fs::path pid_file = UserBaseDir() / "morvellan-forwarder.pid";
  fs::path log = UserBaseDir() / "morvellan-forwarder.out";
  EXPECT_EQ(*m.UnitPath(), pid_file.string());
  EXPECT_EQ(m.Status().Message, "forwarder not installed");
  auto none = m.Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().Message().starts_with("no forwarder recorded; run `wispen endpoint connect`: "))
      << none.error().Message();

  ASSERT_TRUE(m.WriteUnit(program_, config_));
  EXPECT_TRUE(m.Installed());
  auto current = m.UnitCurrent(fs::path(program_).string(), config_);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  ASSERT_TRUE(m.Load());
  auto st = m.Status();
  EXPECT_TRUE(st.Loaded && st.Running) << st.Message;
  EXPECT_EQ(st.Kind, "none");
  auto state = detail::readSupervisedState(pid_file);
  ASSERT_TRUE(state);
  int64_t pid = state->PID;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(state->StartedProgram, program_);
  EXPECT_EQ(st.Message, fmt::format("supervised pid {} (no automatic restart: no service manager; "
                                    "does not survive logout)",
                                    pid));
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_NE(testutil::ReadFileOrDie(log).find("fake shipper started: --config " + config_),
            std::string::npos);
  // Rewriting the unit keeps the running process recorded.
  ASSERT_TRUE(m.WriteUnit(program_, config_));
  EXPECT_EQ(detail::readSupervisedState(pid_file)->PID, pid);

  ASSERT_TRUE(m.Unload());
  EXPECT_FALSE(detail::pidAlive(pid));
  state = detail::readSupervisedState(pid_file);
  EXPECT_EQ(state->PID, 0);
  EXPECT_EQ(state->Program, program_);
  EXPECT_EQ(m.Status().Message,
            "recorded but not running (no automatic restart: no service manager; does not survive "
            "logout); run `wispen endpoint repair` to start it");

  // A forwarder that exits at once: the error names the log, pid 0 is kept.
  testutil::WriteFileOrDie(config_, "exit 3\n");
  auto quick = m.Load();
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().Message(),
            "the forwarder exited right after it started (exit status "
            "3); see " +
                log.string());
  state = detail::readSupervisedState(pid_file);
  EXPECT_EQ(state->PID, 0);
  EXPECT_FALSE(state->StartedAt.empty());

  // A gone pid is rewritten as 0 without a signal.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  state->PID = child;
  ASSERT_TRUE(detail::writeSupervisedState(pid_file, *state));
  ASSERT_TRUE(m.Unload());
  EXPECT_EQ(detail::readSupervisedState(pid_file)->PID, 0);

  m.RemoveUnits();
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(ForwarderWindowsTest, SupervisedCaseAndRecordErrors) {
  ForwarderManager m{true, "", {}};
  fs::path pid_file = UserBaseDir() / "morvellan-forwarder.pid";
  testutil::WriteFileOrDie(pid_file,
                           "{\"pid\":0,\"program\":\"C:\\\\Tools\\\\Vector.exe\","
                           "\"config_path\":\"C:\\\\x\\\\v.yaml\",\"started_at\":\"\"}");
  auto same = m.UnitCurrent("c:\\tools\\VECTOR.EXE", "C:\\X\\V.yaml");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  testutil::WriteFileOrDie(pid_file, "{\"pid\":0,\"program\":\"\",\"config_path\":\"\"}");
  auto empty = m.Load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "the forwarder has no recorded Vector binary; run `wispen endpoint connect`");
  testutil::WriteFileOrDie(pid_file, "not json");
  EXPECT_FALSE(m.UnitCurrent("a", "b"));
}

TEST_F(ForwarderWindowsTest, SystemServiceAndUnsupportedReasons) {
  testutil::Override<std::function<void(std::chrono::nanoseconds)>> sleep{
      Sleep, [this](std::chrono::nanoseconds d) {
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      }};
  ForwarderManager m{false, "", SentinelForwarderSpec("login.example")};
  EXPECT_TRUE(m.Supported());
  EXPECT_TRUE(m.RestoresRegistration());
  EXPECT_EQ(m.Label(), "WispenSentinelForwarder");
  EXPECT_EQ(m.Status().Message, "forwarder not installed");
  EXPECT_FALSE(m.Installed());
  auto path = m.WriteUnit("C:\\Vector\\vector.exe", "C:\\ProgramData\\s.yaml");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WispenSentinelForwarder");
  const auto& svc = scm_.services["WispenSentinelForwarder"];
  EXPECT_EQ(svc.config.binary_path,
            "C:\\Vector\\vector.exe --config C:\\ProgramData\\s.yaml "
            "--graceful-shutdown-limit-secs 10");
  ASSERT_TRUE(svc.environment);
  EXPECT_EQ(*svc.environment, std::vector<std::string>{"AZURE_AUTHORITY_HOST=login.example"});
  EXPECT_TRUE(*m.UnitCurrent("C:\\Vector\\vector.exe", "C:\\ProgramData\\s.yaml"));
  ForwarderManager plain{false, "", SentinelForwarderSpec()};
  EXPECT_FALSE(*plain.UnitCurrent("C:\\Vector\\vector.exe", "C:\\ProgramData\\s.yaml"));
  ASSERT_TRUE(plain.WriteUnit("C:\\Vector\\vector.exe", "C:\\ProgramData\\s.yaml"));
  EXPECT_FALSE(scm_.services["WispenSentinelForwarder"].environment);
  ASSERT_TRUE(plain.Load());
  EXPECT_TRUE(plain.Status().Running);

  // A stuck stop is ended after the spec's 30 s.
  scm_.services["WispenSentinelForwarder"].behaviour.ignore_stop = true;
  auto before = now_;
  scm_.calls.clear();
  ASSERT_TRUE(plain.Unload());
  EXPECT_GE(now_ - before, 30s);
  EXPECT_LT(now_ - before, 40s);
  bool terminated = false;
  for (const auto& c : scm_.calls) terminated |= c.starts_with("terminate ");
  EXPECT_TRUE(terminated);
  EXPECT_EQ(scm_.services.count("WispenSentinelForwarder"), 0u);

  struct Case {
    bool user;
    ForwarderSpec spec;
    std::string reason;
  };
  const std::string general =
      "the Morvellan forwarder needs launchd or systemd to stay running; on this host run Vector "
      "yourself with the config from `wispen endpoint morvellan install-pack`";
  const Case cases[] = {
      {true, SentinelForwarderSpec(),
       "Windows has no per-user service manager, so the forwarder runs only with a system "
       "install; use --system from an elevated shell"},
      {false, NetdLikeSpec(), general},
      {true, NetdLikeSpec(), general},
  };
  for (const auto& c : cases) {
    ForwarderManager u{c.user, "", c.spec};
    EXPECT_FALSE(u.Supported());
    EXPECT_EQ(u.UnsupportedReason(), c.reason);
    EXPECT_TRUE(u.Unload());
  }
  EXPECT_EQ(*ForwarderManager({false, "", NetdLikeSpec()}).UnitPath(),
            LaunchDaemonsDir + "/com.wispen.endpoint.netd.plist");
  EXPECT_EQ(ForwarderManager({false, "", {}}).stopTimeout(), 30s);
  EXPECT_EQ(ForwarderManager({false, "", NetdLikeSpec()}).stopTimeout(), 20s);
}

}  // namespace
}  // namespace wispen::endpoint::service
