#include "cmd/endpoint/install/update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "cmd/endpoint/sync/sessions.h"
#include "cmd/version/version_command.h"
#include "internal/runtimelog/config/auto_update.h"
#include "internal/runtimelog/config/config.h"
#include "internal/selfupdate/selfupdate_testsupport.h"
#include "internal/updatecheck/updatecheck.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace ts = selfupdate::testsupport;
namespace config = runtimelog::config;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

class EndpointUpdateTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    for (const char* v : {"CI", "WISPEN_UPDATE_CHECK", "WISPEN_AUTO_UPDATE",
                          "WISPEN_UPDATE_JITTER_SECONDS"})
      SetEnv(v, std::nullopt);
    SetEnv("WISPEN_UPDATE_MANIFEST_URL", fake_.URL("/manifest.json"));
    guards_.version.emplace(runningVersion, [this] { return version_; });
    guards_.exe.emplace(selfupdate::executablePath, [this] { return exe_; });
    guards_.root.emplace(hasSystemPrivileges, [this] { return root_; });
    guards_.pub.emplace(updatecheck::publicRelease, [] { return true; });
    guards_.manager.emplace(updaterManager, [] {
      endpoint::service::UpdaterManager m;
      m.Kind = std::string(endpoint::service::kKindNone);
      return m;
    });
    guards_.draw.emplace(updateJitterDraw, [this](uint64_t n) {
      draws_.push_back(n);
      return uint64_t{7};
    });
    guards_.sleep.emplace(updateJitterSleep,
                          [this](const context::Context&, std::chrono::seconds d) {
                            sleeps_.push_back(d);
                            if (on_sleep_) on_sleep_();
                          });
    const std::string fpr = ts::Keys::Get().release().fingerprint;
    guards_.pinned.emplace(selfupdate::pinnedReleaseKeys,
                           [fpr] { return std::vector<std::string>{fpr}; });
    exe_ = (TempDir() / "bin" / "wispen").string();
  }

  struct Out {
    Status st;
    std::string out;
    std::string err;
    std::string Error() const { return st ? std::string() : st.error().Message(); }
  };
  Out Run(std::vector<std::string> args) {
    cli::StringWriter out, err;
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    auto endpoint = std::make_unique<cli::Command>("endpoint", "endpoint");
    endpoint->AddCommand(newEndpointUpdateCommand());
    root->AddCommand(std::move(endpoint));
    root->SetOut(&out);
    root->SetErr(&err);
    root->silence_errors = true;
    args.insert(args.begin(), {"endpoint", "update"});
    Status st = root->Execute(args);
    return {st, out.str(), err.str()};
  }
  void Manifest(const std::string& body) { fake_.Put("/manifest.json", body); }
  static std::vector<json::Value> Events(const fs::path& path) {
    std::vector<json::Value> out;
    auto bytes = sys::ReadFile(path);
    if (!bytes) return out;
    std::string_view text = *bytes;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string_view::npos) j = text.size();
      if (auto v = json::Parse(text.substr(i, j - i))) out.push_back(*v);
      i = j + 1;
    }
    return out;
  }
  fs::path UserSystemLog() const { return UserBaseDir() / "logs" / "system.jsonl"; }
  fs::path SystemSystemLog() const { return config::SystemLogDir() / "system.jsonl"; }

  ts::FakeRelease fake_;
  std::string version_ = "1.3.76";
  std::string exe_;
  bool root_ = true;
  std::vector<uint64_t> draws_;
  std::vector<std::chrono::seconds> sleeps_;
  std::function<void()> on_sleep_;
  struct {
    std::optional<testutil::Override<std::function<std::string()>>> version, exe;
    std::optional<testutil::Override<std::function<bool()>>> root, pub;
    std::optional<testutil::Override<std::function<endpoint::service::UpdaterManager()>>> manager;
    std::optional<testutil::Override<std::function<uint64_t(uint64_t)>>> draw;
    std::optional<
        testutil::Override<std::function<void(const context::Context&, std::chrono::seconds)>>>
        sleep;
    std::optional<testutil::Override<std::function<std::vector<std::string>()>>> pinned;
  } guards_;
};

TEST_F(EndpointUpdateTest, ReportsTheCheckAndRecordsIt) {
  Manifest(R"({"schema":1,"version":"1.4.0","artifacts":{}})");
  Out r = Run({});
  ASSERT_TRUE(r.st) << r.Error();
  EXPECT_EQ(r.out, "Wispen v1.4.0 is available (current: v1.3.76).\n"
                   "Endpoint package checks apply only to the system package install.\n"
                   "Download: " + updatecheck::ReleasePageURL() + "\n");
  auto events = Events(UserSystemLog());
  ASSERT_FALSE(events.empty());
  const json::Value& e = events.back();
  EXPECT_EQ(e.Find("event")->Find("action")->text(), "update.unsupported");
  EXPECT_EQ(e.Find("event")->Find("kind")->text(), "wispen_system");
  EXPECT_EQ(e.Find("message")->text(), "not_system_package");
  const json::Value* raw = e.Find("raw");
  EXPECT_EQ(raw->Find("component")->text(), "selfupdate");
  EXPECT_EQ(raw->Find("current_version")->text(), "v1.3.76");
  EXPECT_EQ(raw->Find("latest_version")->text(), "v1.4.0");
  EXPECT_EQ(raw->Find("mode")->text(), "off");
  EXPECT_EQ(raw->Find("install_kind")->text(), "other");
  EXPECT_EQ(raw->Find("artifact_url"), nullptr);

  struct Case {
    std::string version, manifest, out, error, action;
  };
  const std::vector<Case> cases = {
      {"1.3.76", R"({"schema":1,"version":"1.3.76","artifacts":{}})",
       "wispen v1.3.76 is up to date.\n", "", "update.unsupported"},
      {"1.3.76", R"({"schema":2,"version":"1.4.0","artifacts":{}})", "",
       "update check failed: update manifest schema 2 is newer than supported 1",
       "update.check_failed"},
      {"dev", R"({"schema":2})", "wispen is a dev build; skipping update check.\n", "",
       "update.unsupported"},
  };
  for (const auto& c : cases) {
    version_ = c.version;
    Manifest(c.manifest);
    Out got = Run({"--apply"});
    EXPECT_EQ(got.out, c.out) << c.manifest;
    EXPECT_EQ(got.Error(), c.error);
    auto ev = Events(UserSystemLog());
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().Find("event")->Find("action")->text(), c.action) << c.manifest;
  }
}

TEST_F(EndpointUpdateTest, FlagsAndRefusalsAfterAnAvailableUpdate) {
  Manifest(R"({"schema":1,"version":"1.4.0","artifacts":{}})");
  const std::string available = "Wispen v1.4.0 is available (current: v1.3.76).\n";
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {"--check", "--apply"}, available + "--check was set; no package was downloaded or applied.\n", ""},
      {"", {"--allow-insecure-test", "--apply"}, available, "--allow-insecure-test requires --install-prefix"},
      {"/opt/homebrew/bin/wispen", {"--apply"},
       available + "Installed via Homebrew. Update with:\n  brew update && brew upgrade wispen\n",
       "manual apply is not supported for Homebrew installs"},
      {"", {"--apply"}, available + "Download: " + updatecheck::ReleasePageURL() + "\n",
       "manual apply is supported only for the system package install (detected: other)"},
  };
  const std::string other = exe_;
  for (const auto& c : cases) {
    exe_ = c.exe.empty() ? other : c.exe;
    Out r = Run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.Error(), c.error);
  }
  root_ = false;
  Out r = Run({"enable"});
  EXPECT_EQ(r.Error(),
            "managing the background updater needs elevated privileges; run this as root (for "
            "example with sudo)");
  EXPECT_FALSE(fs::exists(config::SystemConfigPath()));
}

TEST_F(EndpointUpdateTest, StatusAndTheConfiguredMode) {
  Out s = Run({"status"});
  ASSERT_TRUE(s.st) << s.Error();
  EXPECT_EQ(s.out, "Update mode:      off\nInstall kind:     other\n"
                   "Updater daemon:   loaded=false running=false\n  " +
                       updaterManager().UnsupportedReason() + "\n");

  const fs::path path = config::SystemConfigPath();
  WriteFileOrDie(path, R"({"zeta":1,"auto_update":{"mode":"auto"},"alpha":[1,2]})");
  Out d = Run({"disable"});
  ASSERT_TRUE(d.st) << d.Error();
  EXPECT_EQ(d.out, "Update checks disabled; background updater removed.\n");
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"auto_update\": {\n    \"mode\": \"off\"\n"
            "  },\n  \"zeta\": 1\n}");

  fs::remove(path);
  ASSERT_TRUE(Run({"disable"}).st);
  auto cfg = json::Parse(ReadFileOrDie(path));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Find("auto_update")->Find("mode")->text(), "off");
  EXPECT_EQ(cfg->Find("log_path")->text(), config::SystemLogPath().string());

  exe_ = "/opt/wispen/bin/wispen";
  Out e = Run({"enable"});
  EXPECT_EQ(e.Error(), "write updater plist: " + updaterManager().UnsupportedReason());
  EXPECT_EQ(json::Parse(ReadFileOrDie(path))->Find("auto_update")->Find("mode")->text(), "auto");
  EXPECT_EQ(config::ConfiguredAutoUpdateMode(), "auto");

  // The per-user file counts only when the system file does not exist.
  WriteFileOrDie(config::ConfigPath(true), R"({"auto_update":{"mode":"check-only"}})");
  fs::remove(path);
  EXPECT_EQ(config::ConfiguredAutoUpdateMode(), "check-only");
  WriteFileOrDie(path, "{broken");
  EXPECT_EQ(config::ConfiguredAutoUpdateMode(), "");
}

TEST_F(EndpointUpdateTest, ApplyInTestModeAndRollBack) {
  const fs::path prefix = TempDir() / "P";
  ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.4.0"));
  Out r = Run({"--apply", "--allow-insecure-test", "--install-prefix", prefix.string()});
  ASSERT_TRUE(r.st) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Updated Wispen to 1.4.0.\nPackage verification: sha256+gpg\n"))
      << r.out;
  auto events = Events(prefix / "system.jsonl");
  ASSERT_EQ(events.size(), 1u);
  const json::Value* raw = events[0].Find("raw");
  EXPECT_EQ(events[0].Find("event")->Find("action")->text(), "update.applied");
  EXPECT_EQ(raw->Find("from_version")->text(), "1.3.76");
  EXPECT_EQ(raw->Find("to_version")->text(), "1.4.0");
  EXPECT_FALSE(raw->Find("rolled_back")->AsBool());
  EXPECT_EQ(raw->Find("reason")->text(), "updated 1.3.76 -> 1.4.0");
  EXPECT_EQ(raw->Find("verification")->text(), "sha256+gpg");
  for (const auto& e : fs::directory_iterator(prefix / "stage")) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("download") || n == "rollback" || n == "last_failure.json") << n;
  }

  // The installed executable now reports 1.4.0; a package reporting 1.3.0
  // is rolled back to it.
  const std::string before = ReadFileOrDie(prefix / "opt/wispen/bin/wispen");
  ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.3.0"));
  Out f = Run({"--apply", "--allow-insecure-test", "--install-prefix", prefix.string()});
  EXPECT_TRUE(f.out.ends_with("Update failed; rolled back to the previous version.\n")) << f.out;
  EXPECT_EQ(f.Error(),
            "post-install health check failed: installed binary reports \"wispen version 1.3.0\", "
            "expected version 1.4.0");
  EXPECT_EQ(ReadFileOrDie(prefix / "opt/wispen/bin/wispen"), before);
  auto diag = json::Parse(ReadFileOrDie(prefix / "stage" / "last_failure.json"));
  ASSERT_TRUE(diag);
  EXPECT_TRUE(diag->Find("rolled_back")->AsBool());
  events = Events(prefix / "system.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Find("event")->Find("action")->text(), "update.failed");
  EXPECT_EQ(events[1].Find("severity")->text(), "medium");
}

TEST_F(EndpointUpdateTest, ScheduledRun) {
  exe_ = "/opt/wispen/bin/wispen";
  ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.4.0"));
  Out off = Run({"--scheduled"});
  ASSERT_TRUE(off.st) << off.Error();
  EXPECT_EQ(off.out, "Update checks are off; nothing to do.\n");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(draws_.empty());
  auto ev = Events(SystemSystemLog());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().Find("message")->text(), "mode_off");

  struct Case {
    std::optional<std::string> jitter;
    std::vector<uint64_t> draws;
  };
  SetEnv("WISPEN_AUTO_UPDATE", "check-only");
  for (const auto& c : std::vector<Case>{{"0", {}}, {"-5", {}}, {"x", {1800}}, {std::nullopt, {1800}}, {"40", {40}}}) {
    draws_.clear();
    sleeps_.clear();
    SetEnv("WISPEN_UPDATE_JITTER_SECONDS", c.jitter);
    Out r = Run({"--scheduled"});
    ASSERT_TRUE(r.st) << r.Error();
    EXPECT_EQ(r.out, "Update available: v1.4.0 (current v1.3.76). check-only mode; not applying.\n");
    EXPECT_EQ(draws_, c.draws) << c.jitter.value_or("unset");
    EXPECT_EQ(sleeps_.size(), c.draws.size());
    EXPECT_EQ(Events(SystemSystemLog()).back().Find("message")->text(), "update_available");
  }

  SetEnv("WISPEN_AUTO_UPDATE", "auto");
  on_sleep_ = [this] { SetEnv("WISPEN_AUTO_UPDATE", "off"); };
  Out during = Run({"--scheduled"});
  ASSERT_TRUE(during.st) << during.Error();
  EXPECT_EQ(during.out, "Update checks were disabled during jitter; nothing to do.\n");
  EXPECT_EQ(Events(SystemSystemLog()).back().Find("message")->text(), "mode_off_after_jitter");
}

// The built executable, as an ordinary account: enable refuses before it
// writes anything.
TEST_F(EndpointUpdateTest, BlackBoxEnableAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  fs::permissions(TempDir().parent_path(), fs::perms::all, fs::perm_options::add);
  for (const auto* p : {"home", "programdata", "tmp"}) {
    fs::create_directories(TempDir().parent_path() / p);
    fs::permissions(TempDir().parent_path() / p, fs::perms::all, fs::perm_options::add);
  }
  fs::path out = TempDir() / "out", err = TempDir() / "err";
  std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "
                     "WISPEN_UPDATE_CHECK=0 HOME=" +
                     Home().string() + " ProgramData=" + ProgramData().string() + " '" + wispen +
                     "' endpoint update enable >'" + out.string() + "' 2>'" + err.string() +
                     "' </dev/null";
  int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileOrDie(err),
            "Error: managing the background updater needs elevated privileges; run this as root "
            "(for example with sudo)\n");
  EXPECT_FALSE(fs::exists(config::SystemConfigPath()));
}

}  // namespace
}  // namespace wispen::cmd
