#include <gtest/gtest.h>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
using testing::Fail;
using testing::ModeOf;

// Runs the real systemd-analyze verify on unit files; its output (empty when
// the units are sound).
std::string Verify(const std::vector<std::string>& paths) {
  std::vector<std::string> args{"verify"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto run = RunTool("systemd-analyze", args);
  std::string out = run.output;
  if (run.error) out += "\n" + run.error->Message();
  return out;
}

class SystemdTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A home whose name holds a blank, "%" and "$".
    home_ = TempDir() / "a b%c$d" / "home";
    fs::create_directories(home_);
    SetEnv("HOME", home_.string());
    program_ = (home_ / "bin" / "wispen collector").string();
    fs::create_directories(home_ / "bin");
    fs::copy_file(WISPEN_FAKE_COLLECTOR, program_);
    config_ = (home_ / ".wispen" / "endpoint" / "collector.yaml").string();
    system_dir_.emplace(SystemdSystemDir, (TempDir() / "etc-systemd-system").string());
    fakes_.emplace(TempDir() / "fakes", std::vector<std::string>{"systemctl", "loginctl"});
  }
  void TearDown() override {
    fakes_.reset();
    system_dir_.reset();
    TempHomeTest::TearDown();
  }
  fs::path home_;
  std::string program_, config_;
  std::optional<testutil::Override<std::string>> system_dir_;
  std::optional<testing::PathFakes> fakes_;
  testutil::Override<std::function<bool()>> init_{systemdIsInit, [] { return true; }};
};

TEST_F(SystemdTest, UnitTextsModesAndVerify) {
  // The program path stays literal; "%" is doubled everywhere and "$" also
  // doubled in the arguments after the program.
  std::string prog_q = "\"" + std::string(TempDir()) + "/a b%%c$d/home/bin/wispen collector\"";
  std::string conf_q =
      "\"" + std::string(TempDir()) + "/a b%%c$$d/home/.wispen/endpoint/collector.yaml\"";
  for (bool user : {true, false}) {
    Manager m{user, "systemd"};
    auto path = m.WriteUnit(program_, config_);
    ASSERT_TRUE(path) << path.error().Message();
    std::string want_path = user ? (home_ / ".config/systemd/user/wispen-collector.service").string()
                                 : (TempDir() / "etc-systemd-system/wispen-collector.service").string();
    EXPECT_EQ(*path, want_path);
    EXPECT_EQ(ModeOf(*path), 0644u);
    std::string want =
        "[Unit]\n"
        "Description=Wispen endpoint collector\n"
        "Documentation=" + DocumentationURL("/cli/endpoint") + "\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" + prog_q + " --config " + conf_q + "\n"
        "Restart=always\n"
        "RestartSec=5\n"
        "StandardOutput=journal\n"
        "StandardError=journal\n" +
        std::string(user ? "" : "User=root\n") +
        "\n"
        "[Install]\n" +
        std::string(user ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n");
    EXPECT_EQ(testutil::ReadFileOrDie(*path), want);
    EXPECT_EQ(Verify({*path}), "") << *path;
  }
  EXPECT_TRUE(DocumentationURL("/x").starts_with("https://"));
  EXPECT_EQ(fakes_->Calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                       "systemctl daemon-reload"}));
}

TEST_F(SystemdTest, ArgQuoting) {
  struct Case {
    std::string in, arg, exec;
  };
  const Case cases[] = {
      {"/usr/bin/wispen", "\"/usr/bin/wispen\"", "\"/usr/bin/wispen\""},
      {"/a b/c", "\"/a b/c\"", "\"/a b/c\""},
      {"50%", "\"50%%\"", "\"50%%\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"$HOME/x", "\"$HOME/x\"", "\"$$HOME/x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::systemdArg(c.in), c.arg) << c.in;
    EXPECT_EQ(detail::systemdExecArg(c.in), c.exec) << c.in;
  }
}

TEST_F(SystemdTest, LoadUnloadRestartAndErrors) {
  Manager m{true, "systemd"};
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(fakes_->Calls(),
            (std::vector<std::string>{"systemctl --user enable --now wispen-collector.service"}));

  // A refused privilege prompt ends with the sudo hint on its own line.
  Manager sys_m{false, "systemd"};
  fakes_->Answer("systemctl", {"enable", "--now", "wispen-collector.service"},
                 "Failed to enable unit: Interactive authentication required.\n", 1);
  auto refused = sys_m.Load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "systemctl enable --now wispen-collector.service failed: Failed to enable unit: "
            "Interactive authentication required.: exit status 1\n"
            "systemd requires privileges for system units; rerun with sudo, or use --user for a "
            "per-user service.");

  // Unload of a unit systemd does not know succeeds; another failure does not.
  fakes_->Answer("systemctl", {"--user", "stop", "wispen-collector.service"},
                 "Failed to stop wispen-collector.service: Unit wispen-collector.service not loaded.\n", 5);
  fakes_->Answer("systemctl", {"--user", "disable", "wispen-collector.service"},
                 "Failed to disable unit: Unit file wispen-collector.service does not exist.\n", 1);
  EXPECT_TRUE(m.Unload());
  fakes_->Answer("systemctl", {"--user", "stop", "wispen-collector.service"}, "Access denied\n", 4);
  auto denied = m.Unload();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(),
            "systemctl stop wispen-collector.service failed: Access denied: exit status 4");

  // Restart of a unit systemd cannot find becomes enable --now.
  fakes_->ClearCalls();
  fakes_->Answer("systemctl", {"--user", "restart", "wispen-collector.service"},
                 "Failed to restart wispen-collector.service: Unit wispen-collector.service not "
                 "found.\n",
                 5);
  ASSERT_TRUE(m.Restart());
  EXPECT_EQ(fakes_->Calls(),
            (std::vector<std::string>{"systemctl --user restart wispen-collector.service",
                                      "systemctl --user enable --now wispen-collector.service"}));
}

TEST_F(SystemdTest, StatusTable) {
  struct Case {
    std::string enabled, active;
    bool loaded, running;
    std::string message;
  };
  const Case cases[] = {
      {"enabled\n", "active\n", true, true, ""},
      {"static\n", "failed\n", true, false, ""},
      {"indirect", "inactive", true, false, ""},
      {"disabled\n", "inactive\n", false, false, "disabled inactive"},
      {"", "", false, false, "unit not installed"},
      {"masked", "active", true, true, ""},
  };
  for (const auto& c : cases) {
    fakes_->Answer("systemctl", {"--user", "is-enabled", "wispen-collector.service"}, c.enabled, 1);
    fakes_->Answer("systemctl", {"--user", "is-active", "wispen-collector.service"}, c.active, 3);
    auto st = Manager{true, "systemd"}.Status();
    EXPECT_EQ(st.Label, "wispen-collector.service");
    EXPECT_EQ(st.Loaded, c.loaded) << c.enabled << "/" << c.active;
    EXPECT_EQ(st.Running, c.running) << c.enabled << "/" << c.active;
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(st.Kind, "systemd");
  }
}

TEST_F(SystemdTest, ControlCharactersWriteNothing) {
  Manager m{true, "systemd"};
  auto bad = m.WriteUnit(program_, config_ + "\nExecStartPre=/bin/sh -c evil");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("configuration path"), std::string::npos);
  EXPECT_NE(bad.error().Message().find("holds a control character"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_TRUE(fakes_->Calls().empty());
  // A tab is allowed.
  EXPECT_TRUE(m.WriteUnit(program_, config_ + "\tx"));
}

TEST_F(SystemdTest, UnavailableWithoutSystemdAsInit) {
  testutil::Override no_init{systemdIsInit, [] { return false; }};
  Manager m{true, "systemd"};
  const std::string reason =
      "systemd is not PID 1 on this host, so the collector cannot run as a systemd service";
  EXPECT_EQ(m.WriteUnit(program_, config_).error().Message(), reason);
  EXPECT_EQ(m.Load().error().Message(), reason);
  EXPECT_TRUE(m.Unload());
  EXPECT_EQ(StatusJSON(m.Status()),
            R"({"label":"wispen-collector.service","loaded":false,"running":false,"message":")" +
                reason + R"(","kind":"systemd"})");
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_TRUE(fakes_->Calls().empty());
  // The automatic kind falls back to the supervised collector.
  EXPECT_EQ((Manager{true, ""}.ResolvedKind()), "none");
}

TEST_F(SystemdTest, Lingering) {
  testutil::Override user{CurrentUserName, []() -> Result<std::string> { return std::string("alice"); }};
  // Already on.
  fakes_->Answer("loginctl", {"show-user", "alice", "--property=Linger", "--value"}, "yes\n");
  auto on = Manager{true, "systemd"}.EnableLingerIfNeeded();
  EXPECT_EQ(LingerOutcomeJSON(on),
            R"({"applicable":true,"enabled":true,"detail":"linger already enabled for alice","remediation":""})");

  // Switched on: the fake answers "yes" once enable-linger has run.
  testing::Recorder rec;
  bool enabled = false;
  rec.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "--no-ask-password") {
      enabled = true;
      return {};
    }
    return {enabled ? "yes\n" : "no\n", {}};
  };
  {
    testutil::Override run{runLoginctl, rec.Runner()};
    auto got = Manager{true, "systemd"}.EnableLingerIfNeeded();
    EXPECT_TRUE(got.Enabled);
    EXPECT_EQ(got.Detail, "linger enabled for alice");
    EXPECT_EQ(got.Remediation, "");
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "show-user alice --property=Linger --value",
                             "--no-ask-password enable-linger alice",
                             "show-user alice --property=Linger --value"}));
  }
  // A failed run with only polkit agent chatter.
  rec.calls.clear();
  rec.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "--no-ask-password") {
      return Fail("\n==== pkttyagent: no tty ====\n  polkit-agent-helper-1: x\n\n");
    }
    return {"no\n", {}};
  };
  {
    testutil::Override run{runLoginctl, rec.Runner()};
    auto got = Manager{true, "systemd"}.EnableLingerIfNeeded();
    EXPECT_TRUE(got.Applicable);
    EXPECT_FALSE(got.Enabled);
    EXPECT_EQ(got.Detail, "linger is disabled for alice; enabling it needs administrator approval");
    EXPECT_EQ(got.Remediation, "sudo loginctl enable-linger alice");
  }
  // Other output is kept, without the agent lines.
  EXPECT_EQ(detail::withoutAuthAgentChatter(" a \npkttyagent x\n\nb\n"), "a; b");
  // System mode and the supervised collector: nothing applies.
  for (Manager m : {Manager{false, "systemd"}, Manager{true, "none"}}) {
    EXPECT_EQ(LingerOutcomeJSON(m.EnableLingerIfNeeded()),
              R"({"applicable":false,"enabled":false,"detail":"","remediation":""})");
  }
}

TEST_F(SystemdTest, CollectorLogHints) {
  EXPECT_EQ((Manager{true, "systemd"}.CollectorLog().Hint),
            "journalctl --user -u wispen-collector.service -n 50 --no-pager");
  EXPECT_EQ(CollectorLogJSON(Manager{false, "systemd"}.CollectorLog()),
            R"({"hint":"journalctl -u wispen-collector.service -n 50 --no-pager"})");
}

// Inside one scope init is looked at once, however many services ask; a
// second scope made meanwhile keeps nothing; after the scope the next
// asking looks again and sees a change.
TEST(InitProbeScopeTest, AsksOncePerScope) {
  int asked = 0;
  bool systemd = true;
  testutil::Override counting{systemdIsInit, std::function<bool()>([&] {
                                ++asked;
                                return systemd;
                              })};
  {
    InitProbeScope scope;
    EXPECT_TRUE(SystemdIsInit());
    systemd = false;
    EXPECT_TRUE(SystemdIsInit());
    {
      InitProbeScope nested;
      EXPECT_TRUE(SystemdIsInit());
    }
    EXPECT_EQ(asked, 1);
  }
  EXPECT_FALSE(SystemdIsInit());
  EXPECT_FALSE(SystemdIsInit());
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace wispen::endpoint::service
