// The DeepSeek Harness doctor checks over fixture bridge reports, hooks
// files, session stores and runtime logs; dsh itself is never run.
#include "runtimes/dsh/doctor/dsh_doctor.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/workspacespool/workspacespool.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::doctor {
namespace {

namespace fs = std::filesystem;
namespace hk = endpoint::hooks;

hk::DshBridgeRoute Route(const std::string& name, const std::string& status) {
  hk::DshBridgeRoute r;
  r.Name = name;
  r.Status = status;
  return r;
}

TEST(DshDoctor, BridgeCases) {
  hk::DshBridgeReport unavailable;
  unavailable.Profiles = {Route("default", "missing")};
  hk::DshBridgeReport unknown_version;
  unknown_version.Ready = true;
  unknown_version.DshVersionError = "dsh: not found";
  unknown_version.Profiles = {Route("default", "ok")};
  hk::DshBridgeReport installed = unknown_version;
  installed.DshVersion = "1.4.0";
  installed.Install = Route("install", "unverified");
  installed.Profiles = {Route("default", "ok"), Route("work", "missing")};
  hk::DshBridgeReport partial = installed;
  partial.Install.reset();
  const std::string tail =
      " (Wispen does not install packages), then restart dsh; until then `wispen endpoint dsh "
      "sync` collects sessions from DeepSeek's session store";
  struct Case {
    std::string name;
    bool path_mounted;
    hk::DshBridgeReport report;
    std::string status, severity, evidence, message, action;
  } cases[] = {
      {"unavailable", false, unavailable, "warn", "medium", "dsh_hook_bridge_unavailable",
       "DeepSeek Harness hooks are installed but dsh cannot load them: " + unavailable.Summary() +
           ". dsh skips the mount with a warning at boot, so no hook event is recorded",
       "install @deepseek-ai/dsh-hooks-claude-code and @deepseek-ai/dsh-hook-protocol at exactly "
       "the dsh version into the profile" +
           tail},
      {"version unknown", false, unknown_version, "warn", "low", "dsh_version_unknown",
       "the DeepSeek Harness hook bridge resolves, but the running dsh version could not be "
       "determined (dsh: not found), so Wispen cannot confirm the bridge matches it",
       "make sure `dsh` is on PATH for this user, then run wispen endpoint doctor again"},
      {"install route unverified", false, installed, "ok", "info", "dsh_hook_bridge_loads",
       "DeepSeek Harness " + installed.Summary(), ""},
      {"failing profile", false, partial, "warn", "low", "dsh_hook_bridge_partial",
       "DeepSeek Harness " + partial.Summary() + "; sessions in those profiles record no hook events",
       "run `" + partial.InstallCommand("work") + "`" + tail},
      {"path mounted", true, partial, "ok", "info", "dsh_hook_bridge_loads",
       "DeepSeek Harness " + partial.Summary(), ""},
  };
  for (const Case& c : cases) {
    auto got = dshHookBridgeCheckFor(c.path_mounted, c.report);
    EXPECT_EQ(got.Name, "dsh_hook_bridge") << c.name;
    EXPECT_EQ(got.Target, "deepseek_harness") << c.name;
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Severity, c.severity) << c.name;
    EXPECT_EQ(got.Evidence, c.evidence) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    EXPECT_EQ(got.Action, c.action) << c.name;
  }
  EXPECT_FALSE(partial.InstallCommand("work").empty());
}

class DshCaptureTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    home_ = TempDir() / "dsh";
    hooks_ = TempDir() / "hooks.json";
    log_ = TempDir() / "runtime.jsonl";
    Touch(hooks_, "{}", kInstalled);
    fs::create_directories(home_ / "sessions");
  }
  static void Touch(const fs::path& p, const std::string& body, int64_t seconds) {
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  void Session(const std::string& id, int64_t seconds, const std::string& cwd = "/w") {
    Touch(home_ / "sessions" / id / "session.jsonl",
          R"({"type":"session","data":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n", seconds);
  }
  static std::string HookEvent(const std::string& at) {
    return R"({"timestamp":")" + at +
           R"(","event":{"action":"tool.invoked","id":"h"},"harness":{"name":"deepseek_harness","collection_method":"hook"}})" "\n";
  }
  endpoint::diagnostics::Check Run() {
    return dshHookCaptureCheckAt(log_.string(), hooks_.string(), home_.string());
  }
  // 2026-01-05T10:00:00Z
  static constexpr int64_t kInstalled = 1767607200;
  fs::path home_, hooks_, log_;
};

TEST_F(DshCaptureTest, Outcomes) {
  Session("old", kInstalled - 60);
  auto none = Run();
  EXPECT_EQ(none.Name, "dsh_hook_capture");
  EXPECT_EQ(none.Status, "ok");
  EXPECT_EQ(none.Evidence, "dsh_no_sessions_since_install");

  // After install, nothing in the log: the medium warning since install.
  Session("s1", kInstalled + 3600);
  auto missing = Run();
  EXPECT_EQ(missing.Status, "warn");
  EXPECT_EQ(missing.Severity, "medium");
  EXPECT_EQ(missing.Evidence, "dsh_sessions_without_hook_events");
  EXPECT_EQ(missing.Message,
            "1 DeepSeek Harness session(s) ran without a live hook event (newest "
            "2026-01-05T11:00:00Z; no hook event since the hooks were installed). The usual cause "
            "is dsh's sandbox: it runs hooks confined to the session workspace unless the sandbox "
            "mode is danger-full-access, so wispen-hooks cannot write " +
                log_.string() + " and records nothing while still exiting 0");

  // A hook event at 10:57 in the .2 part: 3 minutes later is covered, 6 is not.
  testutil::WriteFileOrDie(log_.string() + ".2", HookEvent("2026-01-05T10:57:00Z"));
  auto covered = Run();
  EXPECT_EQ(covered.Status, "ok");
  EXPECT_EQ(covered.Evidence, "dsh_hook_events_observed");
  Session("s1", kInstalled + 3600 + 180);
  auto late = Run();
  EXPECT_EQ(late.Evidence, "dsh_sessions_without_hook_events");
  EXPECT_NE(late.Message.find("no hook event since 2026-01-05T10:57:00Z"), std::string::npos)
      << late.Message;
}

TEST_F(DshCaptureTest, AgeFilterAndSpool) {
  // Sessions older than the oldest retained event are passed over, unless
  // they hold staged spool bytes.
  testutil::WriteFileOrDie(log_.string() + ".5", HookEvent("2026-01-06T00:00:00Z"));
  Session("s1", kInstalled + 3600);
  EXPECT_EQ(Run().Evidence, "dsh_no_sessions_since_install");

  const fs::path ws = TempDir() / "ws";
  Session("s2", kInstalled + 3600, ws.string());
  testutil::WriteFileOrDie(ws / ".wispen" / "spool" / "deepseek_harness" / "s2" / "pending.jsonl",
                           "{}\n");
  testutil::Override<std::function<bool(const workspacespool::Session&)>> known{
      workspacespool::RegistryKnows, [](const workspacespool::Session&) { return true; }};
  auto staged = Run();
  EXPECT_EQ(staged.Status, "warn");
  EXPECT_EQ(staged.Severity, "low");
  EXPECT_EQ(staged.Evidence, "dsh_spool_pending_drain");
  EXPECT_EQ(staged.Message,
            "1 DeepSeek Harness session(s) have hook events staged in their workspace spool; "
            "capture is working, but the events are not in " +
                log_.string() + " yet");

  // A missing .5 part switches the age filter off: s1 is reported, and
  // only the sessions without hook events are.
  fs::remove(log_.string() + ".5");
  EXPECT_EQ(Run().Evidence, "dsh_sessions_without_hook_events");
}

TEST_F(DshCaptureTest, Unreadable) {
  fs::remove(hooks_);
  auto c = Run();
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Severity, "low");
  EXPECT_EQ(c.Evidence, "dsh_hooks_unreadable");
  EXPECT_EQ(c.Message, "could not verify DeepSeek Harness hook capture: the hooks file " +
                           hooks_.string() + " could not be read: stat " + hooks_.string() +
                           ": No such file or directory");
  EXPECT_EQ(c.Action, "check that this user can read the hooks file " + hooks_.string() +
                          ", then run wispen endpoint doctor again");
}

// The capture check follows the bridge check, except when the bridge is
// unavailable: then its capture could not have run, and it is not asked. The
// doctor row gives them in that order.
TEST(DshDoctor, CaptureCheckFollowsAnAvailableBridgeOnly) {
  using Check = endpoint::diagnostics::Check;
  struct Case {
    std::string bridge_evidence;
    bool bridge_applies;
    bool capture_asked;
  } cases[] = {
      {"dsh_hook_bridge_unavailable", true, false},
      {"dsh_hook_bridge_installed", true, true},
      {"", false, true},
  };
  ASSERT_EQ(doctor_rows::kDeepSeekHarness.detected_checks, &DshDetectedChecks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bridge_evidence);
    int asked = 0;
    std::string asked_log;
    testutil::Override bridge{dshHookBridgeCheck, [&] {
                                Check b{"dsh_hook_bridge", "deepseek_harness", "warn", "medium",
                                        "bridge", c.bridge_evidence, ""};
                                return std::pair<Check, bool>(b, c.bridge_applies);
                              }};
    testutil::Override capture{dshHookCaptureCheck, [&](const std::string& log) {
                                 ++asked;
                                 asked_log = log;
                                 Check k{"dsh_hook_capture", "deepseek_harness", "ok", "low",
                                         "capture", "dsh_hook_capture_seen", ""};
                                 return std::pair<Check, bool>(k, true);
                               }};
    std::vector<DoctorFinding> got = doctor_rows::kDeepSeekHarness.detected_checks("/l/runtime.log");
    std::vector<std::string> names;
    for (const DoctorFinding& f : got) names.push_back(f.name + "/" + f.evidence);
    std::vector<std::string> want;
    if (c.bridge_applies) want.push_back("dsh_hook_bridge/" + c.bridge_evidence);
    if (c.capture_asked) want.push_back("dsh_hook_capture/dsh_hook_capture_seen");
    EXPECT_EQ(names, want);
    EXPECT_EQ(asked, c.capture_asked ? 1 : 0);
    EXPECT_EQ(asked_log, c.capture_asked ? "/l/runtime.log" : "");
  }
}

}  // namespace
}  // namespace wispen::endpoint::doctor
