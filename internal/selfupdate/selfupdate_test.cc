#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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

}  // namespace
}  // namespace wispen::selfupdate
