#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::selfupdate {
namespace {

class SelfUpdateTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    saved_path_ = managedConfigPath;
    saved_exe_ = executablePath;
    managed_ = (TempDir() / "managed.json").string();
    managedConfigPath = [this] { return managed_; };
  }
  void TearDown() override {
    managedConfigPath = saved_path_;
    executablePath = saved_exe_;
    testutil::TempHomeTest::TearDown();
  }
  updatecheck::Getenv Env(std::map<std::string, std::string> vars) {
    return [vars](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  std::string managed_;
  decltype(managedConfigPath) saved_path_;
  decltype(executablePath) saved_exe_;
};

TEST_F(SelfUpdateTest, ModeResolution) {
  struct Case {
    std::string managed;
    std::map<std::string, std::string> env;
    std::string configured, want;
  };
  const Case cases[] = {
      {"", {}, "auto", "auto"},
      {"", {}, "", "off"},
      {"", {}, "yes", "off"},
      {"", {{"WISPEN_AUTO_UPDATE", " Check-Only "}}, "auto", "check-only"},
      {"", {{"WISPEN_AUTO_UPDATE", "yes"}}, "check", "check-only"},
      {R"({"auto_update":{"mode":"disabled"}})", {}, "auto", "off"},
      {R"({"auto_update":{"mode":"disabled"}})", {{"WISPEN_AUTO_UPDATE", "on"}}, "off", "auto"},
      {R"({"auto_update":{"mode":"nonsense"}})", {}, "enabled", "auto"},
      {"{", {}, "checkonly", "check-only"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(managed_);
    if (!c.managed.empty()) testutil::WriteFileOrDie(managed_, c.managed);
    EXPECT_EQ(ResolveMode(c.configured, Env(c.env)), c.want) << c.managed << " " << c.configured;
  }
  auto saved = updatecheck::publicRelease;
  updatecheck::publicRelease = [] { return false; };
  EXPECT_EQ(ResolveMode("auto", Env({{"WISPEN_AUTO_UPDATE", "auto"}})), "off");
  updatecheck::publicRelease = saved;

  testutil::WriteFileOrDie(managed_, R"({"manifest_url":" https://m.test/u.json "})");
  EXPECT_EQ(resolveManifestURL(Env({})), "https://m.test/u.json");
  EXPECT_EQ(resolveManifestURL(Env({{"WISPEN_UPDATE_MANIFEST_URL", "https://e.test/m"}})),
            "https://e.test/m");
  // The CLI's own manifest location does not read the managed file.
  EXPECT_EQ(updatecheck::ManifestURL(Env({})), updatecheck::DefaultManifestLocation());
}

TEST_F(SelfUpdateTest, InstallKindsAndOutcomes) {
  const std::pair<std::string, std::string> paths[] = {
      {"/opt/wispen/bin/wispen", "system_pkg"},
      {"/opt/wispen/lib/x", "system_pkg"},
      {"/opt/wispen2/bin/wispen", "other"},
      {"/opt/homebrew/bin/wispen", "homebrew"},
      {"/usr/local/Cellar/wispen/1/bin/wispen", "homebrew"},
      {"/home/linuxbrew/.linuxbrew/bin/wispen", "homebrew"},
      {"/usr/local/bin/wispen", "other"},
  };
  for (const auto& [path, kind] : paths) {
    Install in = classifyInstall(path);
    EXPECT_EQ(in.Kind, kind) << path;
    EXPECT_EQ(in.Path, path);
  }
  executablePath = [] { return std::string(); };
  EXPECT_EQ(DetectInstall().Kind, "other");

  struct Case {
    std::string kind;
    bool dev, unsupported, update, artifact;
    std::string action, reason;
  };
  const Case cases[] = {
      {"system_pkg", true, false, true, true, "update.unsupported", "dev_build"},
      {"system_pkg", false, true, true, true, "update.unsupported", "unsupported_current_version"},
      {"homebrew", false, false, true, true, "update.unsupported", "homebrew_install"},
      {"other", false, false, true, true, "update.unsupported", "not_system_package"},
      {"system_pkg", false, false, false, true, "update.current", "already_current"},
      {"system_pkg", false, false, true, false, "update.unsupported", "no_artifact_for_arch"},
      {"system_pkg", false, false, true, true, "update.available", "update_available"},
      {"", false, false, true, true, "update.available", "update_available"},
      {"", false, false, false, false, "update.current", "already_current"},
  };
  for (const Case& c : cases) {
    CheckResult r;
    r.Install.Kind = c.kind;
    r.CurrentIsDev = c.dev;
    r.UnsupportedCurrentVersion = c.unsupported;
    r.UpdateAvailable = c.update;
    r.HasArtifact = c.artifact;
    EXPECT_EQ(CheckOutcome(r), std::make_pair(c.action, c.reason)) << c.reason << " " << c.kind;
  }
}

TEST_F(SelfUpdateTest, DevAndNonReleaseChecksMakeNoRequest) {
  // An address nothing listens on: a request would fail the check.
  auto env = Env({{"WISPEN_UPDATE_MANIFEST_URL", "http://127.0.0.1:1/m.json"}});
  executablePath = [] { return std::string("/opt/wispen/bin/wispen"); };
  for (const std::string v : {" dev ", "0.1.0-dev"}) {
    auto [r, err] = CheckWithMode(v, "auto", env);
    EXPECT_FALSE(err) << v;
    EXPECT_EQ(r.Mode, "auto");
    EXPECT_EQ(r.Install.Kind, "system_pkg");
    EXPECT_FALSE(r.ArtifactArch.empty());
  }
  auto [r, err] = CheckWithMode("1.3.76", "auto", env);
  EXPECT_TRUE(err);
}

TEST_F(SelfUpdateTest, CheckEventsNameTheOutcome) {
  const std::string log = (TempDir() / "logs" / "system.jsonl").string();
  CheckResult r;
  r.CurrentVersion = "v1.3.76";
  r.LatestVersion = "v1.4.0";
  r.UpdateAvailable = true;
  r.Install = {"system_pkg", "/opt/wispen/bin/wispen"};
  r.Mode = "check-only";
  r.ArtifactArch = "linux_amd64";
  auto env = Env({{"WISPEN_UPDATE_MANIFEST_URL", "https://m.test/u.json"}});
  ASSERT_TRUE(EmitCheckEvent({r, "", "", log, "1.3.76"}, env));
  r.HasArtifact = true;
  r.Artifact = {"https://d.test/w.deb", "ab"};
  ASSERT_TRUE(EmitCheckEvent({r, "update.check_failed", "boom", log, "1.3.76"}, env));
  std::vector<std::string> lines;
  std::string text = testutil::ReadFileOrDie(log);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  auto first = json::Parse(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Find("event")->Find("action")->text(), "update.unsupported");
  EXPECT_EQ(first->Find("event")->Find("kind")->text(), "wispen_system");
  EXPECT_EQ(first->Find("harness")->Find("name")->text(), "wispen");
  EXPECT_EQ(first->Find("message")->text(), "no_artifact_for_arch");
  const json::Value* raw = first->Find("raw");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Find("component")->text(), "selfupdate");
  EXPECT_EQ(raw->Find("manifest_url")->text(), "https://m.test/u.json");
  EXPECT_EQ(raw->Find("install_kind")->text(), "system_pkg");
  EXPECT_EQ(raw->Find("mode")->text(), "check-only");
  EXPECT_EQ(raw->Find("reason")->text(), "no_artifact_for_arch");
  EXPECT_EQ(raw->Find("artifact_url"), nullptr);
  auto second = json::Parse(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Find("event")->Find("action")->text(), "update.check_failed");
  EXPECT_EQ(second->Find("message")->text(), "boom");
  EXPECT_EQ(second->Find("raw")->Find("artifact_url")->text(), "https://d.test/w.deb");
}

TEST_F(SelfUpdateTest, SystemLogPathSitsBesideTheRuntimeLog) {
  namespace config = runtimelog::config;
  EXPECT_EQ(SystemLogPath("/var/log/w/runtime.jsonl", false), "/var/log/w/system.jsonl");
  EXPECT_EQ(SystemLogPath("/tmp/x/r.jsonl", true), "/tmp/x/system.jsonl");
  EXPECT_EQ(SystemLogPath("", true),
            runtimelog::writer::DefaultPath(true).parent_path() / "system.jsonl");
  EXPECT_EQ(SystemLogPath("", false), config::SystemLogDir() / "system.jsonl");
}

TEST_F(SelfUpdateTest, UpdateEventsRecordTheRun) {
  const std::string log = (TempDir() / "logs" / "system.jsonl").string();
  Applier a;
  a.CurrentVersion = "1.3.76";
  a.EventLogPath = log;
  ApplyResult applied{"1.3.76", "v1.4.0", true, false, "updated 1.3.76 -> v1.4.0", "sha256"};
  a.emit(true, "updated 1.3.76 -> v1.4.0", applied);
  ApplyResult failed{"1.3.76", "v1.4.0", false, true, "", "sha256+gpg"};
  a.emit(false, "post-install health check failed: boom", failed);
  ApplyResult early{"1.3.76", "", false, false, "", ""};
  a.emit(true, "odd", early);

  std::vector<json::Value> events;
  std::istringstream lines(testutil::ReadFileOrDie(log));
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    events.push_back(std::move(*v));
  }
  ASSERT_EQ(events.size(), 3u);
  struct Want {
    std::string action, severity, version, reason, to;
    bool rolled_back;
    std::string verification;
  };
  const Want wants[] = {
      {"update.applied", "info", "v1.4.0", "updated 1.3.76 -> v1.4.0", "v1.4.0", false, "sha256"},
      {"update.failed", "medium", "1.3.76", "post-install health check failed: boom", "v1.4.0",
       true, "sha256+gpg"},
      // Applied without a target version: the running version stands.
      {"update.applied", "info", "1.3.76", "odd", "", false, ""},
  };
  for (size_t i = 0; i < 3; ++i) {
    const json::Value& e = events[i];
    const Want& w = wants[i];
    EXPECT_EQ(e.Find("event")->Find("action")->text(), w.action) << i;
    EXPECT_EQ(e.Find("event")->Find("kind")->text(), "wispen_system") << i;
    EXPECT_EQ(e.Find("event")->Find("category")->text(), "system") << i;
    EXPECT_EQ(e.Find("severity")->text(), w.severity) << i;
    EXPECT_EQ(e.Find("endpoint")->Find("agent_version")->text(), w.version) << i;
    EXPECT_EQ(e.Find("harness")->Find("name")->text(), "wispen") << i;
    EXPECT_EQ(e.Find("message")->text(), w.reason) << i;
    const json::Value* raw = e.Find("raw");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Find("component")->text(), "selfupdate");
    EXPECT_EQ(raw->Find("from_version")->text(), "1.3.76");
    EXPECT_EQ(raw->Find("to_version")->text(), w.to);
    ASSERT_TRUE(raw->Find("rolled_back")->is_bool());
    EXPECT_EQ(raw->Find("rolled_back")->AsBool(), w.rolled_back) << i;
    EXPECT_EQ(raw->Find("reason")->text(), w.reason);
    EXPECT_EQ(raw->Find("verification")->text(), w.verification);
  }

  // Without a log path the event goes to the system event log.
  Applier fallback;
  fallback.CurrentVersion = "1.3.76";
  fallback.emit(false, "no artifact", early);
  EXPECT_NE(testutil::ReadFileOrDie(SystemLogPath("", false)).find("\"no artifact\""),
            std::string::npos);

  // A log that cannot be written is passed over quietly.
  testutil::WriteFileOrDie(TempDir() / "blocker", "x");
  Applier blocked;
  blocked.CurrentVersion = "1.3.76";
  blocked.EventLogPath = (TempDir() / "blocker" / "system.jsonl").string();
  blocked.emit(false, "download update: refused", failed);
  EXPECT_FALSE(std::filesystem::exists(blocked.EventLogPath));
}

}  // namespace
}  // namespace wispen::selfupdate
