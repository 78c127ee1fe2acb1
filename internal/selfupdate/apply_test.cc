#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_detail.h"
#include "internal/selfupdate/selfupdate_testsupport.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::selfupdate {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

class ApplyTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("WISPEN_AUTO_UPDATE", std::nullopt);
    SetEnv("WISPEN_UPDATE_MANIFEST_URL", std::nullopt);
    prefix_ = TempDir() / "prefix";
    fs::create_directories(prefix_);
    const std::string fpr = ts::Keys::Get().release().fingerprint;
    ASSERT_EQ(fpr.size(), 40u);
    pinned_.emplace(pinnedReleaseKeys, [fpr] { return std::vector<std::string>{fpr}; });
    sleeps_.emplace(sleepFor, [this](const context::Context&, std::chrono::milliseconds d) {
      now_ += d;
      slept_ += d;
      return false;
    });
  }

  // A test-mode applier over the prefix, reading the fake's manifest.
  Applier TestApplier(const std::string& manifest) {
    Applier a;
    a.CurrentVersion = "1.3.76";
    a.ManifestURL = manifest;
    a.AllowInsecureTest = true;
    a.SkipGatekeeper = true;
    a.Prefix = prefix_.string();
    a.StageDir = (prefix_ / "stage").string();
    a.EventLogPath = (prefix_ / "system.jsonl").string();
    a.Now = [this] { return now_; };
    return a;
  }

  std::vector<json::Value> Events() {
    std::vector<json::Value> out;
    auto bytes = sys::ReadFile(prefix_ / "system.jsonl");
    if (!bytes) return out;
    std::string_view text = *bytes;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string_view::npos) j = text.size();
      auto v = json::Parse(text.substr(i, j - i));
      if (v) out.push_back(*v);
      i = j + 1;
    }
    return out;
  }
  std::vector<std::string> StageNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix_ / "stage", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ts::FakeRelease fake_;
  fs::path prefix_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::chrono::milliseconds slept_{0};
  std::optional<testutil::Override<std::function<std::vector<std::string>()>>> pinned_;
  std::optional<
      testutil::Override<std::function<bool(const context::Context&, std::chrono::milliseconds)>>>
      sleeps_;
};

TEST_F(ApplyTest, TestModeInstallsTheVerifiedTarball) {
  const std::string manifest = ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.4.0"));
  Applier a = TestApplier(manifest);
  auto [r, err] = a.Apply(context::Context::Background());
  ASSERT_FALSE(err) << err->Message();
  EXPECT_TRUE(r.Updated);
  EXPECT_FALSE(r.RolledBack);
  EXPECT_EQ(r.Message, "updated 1.3.76 -> 1.4.0");
  EXPECT_EQ(r.Verification, "sha256+gpg");
  struct stat st {};
  ASSERT_EQ(::stat((prefix_ / "opt/wispen/bin/wispen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the lock stays in the staging directory.
  EXPECT_EQ(StageNames(), std::vector<std::string>{".update.lock"});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& e = events[0];
  EXPECT_EQ(e.Find("event")->Find("action")->text(), "update.applied");
  EXPECT_EQ(e.Find("severity")->text(), "info");
  const json::Value* raw = e.Find("raw");
  EXPECT_EQ(raw->Find("from_version")->text(), "1.3.76");
  EXPECT_EQ(raw->Find("to_version")->text(), "1.4.0");
  EXPECT_FALSE(raw->Find("rolled_back")->AsBool());
  EXPECT_EQ(raw->Find("reason")->text(), "updated 1.3.76 -> 1.4.0");
  EXPECT_EQ(raw->Find("verification")->text(), "sha256+gpg");
}

TEST_F(ApplyTest, PreconditionsAndNothingToDo) {
  struct Case {
    std::string version;
    std::string prefix;
    bool skip_gatekeeper_only;
    std::string error;
    std::string message;
  };
  const std::string manifest = ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.4.0"));
  const std::vector<Case> cases = {
      {"1.3.76", "/", false, "AllowInsecureTest requires a non-root install prefix", ""},
      {"1.3.76", "", true, "SkipGatekeeper requires AllowInsecureTest", ""},
      {"dev", "", false, "", "dev build; skipping"},
      {"1.2", "", false, "", "current version cannot be compared to releases"},
      {"1.4.0", "", false, "", "already up to date"},
  };
  for (const auto& c : cases) {
    const size_t before = fake_.Log().size();
    Applier a = TestApplier(manifest);
    a.CurrentVersion = c.version;
    if (!c.prefix.empty()) a.Prefix = c.prefix;
    if (c.skip_gatekeeper_only) a.AllowInsecureTest = false;
    auto [r, err] = a.Apply(context::Context::Background());
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.version << ": " << err->Message();
      EXPECT_EQ(r.Message, c.message);
      EXPECT_FALSE(r.Updated);
    } else {
      ASSERT_TRUE(err) << c.error;
      EXPECT_EQ(err->Message(), c.error);
      EXPECT_EQ(fake_.Log().size(), before) << c.error;
    }
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(ApplyTest, FailedHealthCheckRestoresThePreviousInstall) {
  for (bool cross_device : {false, true}) {
    SCOPED_TRACE(cross_device ? "EXDEV" : "rename");
    fs::remove_all(prefix_);
    const fs::path dir = prefix_ / "opt" / "wispen";
    WriteFileOrDie(dir / "bin" / "wispen", ts::VersionScript("wispen version 1.3.76"));
    fs::permissions(dir / "bin" / "wispen", fs::perms(0755));
    WriteFileOrDie(dir / "share" / "notes.txt", "old notes\n");
    fs::permissions(dir / "share" / "notes.txt", fs::perms(0640));
    // A link loop must neither hang the snapshot nor be lost by it.
    fs::create_directory_symlink(".", dir / "share" / "loop");
    std::optional<testutil::Override<std::function<int(const fs::path&, const fs::path&)>>> exdev;
    if (cross_device) {
      exdev.emplace(detail::renamePath, [](const fs::path&, const fs::path&) { return EXDEV; });
    }
    const std::string manifest =
        ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.3.0"));
    Applier a = TestApplier(manifest);
    auto [r, err] = a.Apply(context::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(),
              "post-install health check failed: installed binary reports \"wispen version "
              "1.3.0\", expected version 1.4.0");
    EXPECT_TRUE(r.RolledBack);
    EXPECT_EQ(ReadFileOrDie(dir / "bin" / "wispen"), ts::VersionScript("wispen version 1.3.76"));
    EXPECT_EQ(ReadFileOrDie(dir / "share" / "notes.txt"), "old notes\n");
    EXPECT_EQ(fs::status(dir / "share" / "notes.txt").permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::is_symlink(dir / "share" / "loop"));
    EXPECT_EQ(fs::read_symlink(dir / "share" / "loop"), ".");
    auto diag = json::Parse(ReadFileOrDie(prefix_ / "stage" / "last_failure.json"));
    ASSERT_TRUE(diag);
    EXPECT_TRUE(diag->Find("rolled_back")->AsBool());
    EXPECT_EQ(diag->Find("from_version")->text(), "1.3.76");
    EXPECT_EQ(diag->Find("timestamp")->text(), "2027-01-15T08:00:00Z");
    EXPECT_EQ(diag->Find("rollback_error"), nullptr);
    // A clean rollback also removes the snapshot and the download.
    EXPECT_EQ(StageNames(), (std::vector<std::string>{".update.lock", "last_failure.json"}));
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Find("event")->Find("action")->text(), "update.failed");
    EXPECT_EQ(events.back().Find("severity")->text(), "medium");
    EXPECT_TRUE(events.back().Find("raw")->Find("rolled_back")->AsBool());
  }
}

TEST_F(ApplyTest, RefusalsInstallNothing) {
  struct Case {
    std::string name;
    std::function<std::string()> publish;  // the manifest address
    std::string error;
  };
  auto with_entries = [this](std::vector<ts::TarEntry> entries) {
    entries.insert(entries.begin(),
                   ts::TarEntry{"opt/wispen/bin/wispen", ts::VersionScript("wispen version 1.4.0")});
    return ts::PublishRelease(fake_, ts::Tarball(entries));
  };
  std::string served;
  auto with_digest = [this, &served](std::string digest) {
    served = ts::WispenPackage("wispen version 1.4.0");
    ts::PublishRelease(fake_, served);
    fake_.Put("/manifest.json",
              fmt::format(R"({{"schema":1,"version":"1.4.0","artifacts":{{"{}":{{"url":"{}","sha256":"{}"}}}}}})",
                          updatecheck::HostArtifactKey(), fake_.URL("/rel/pkg.tar.gz"), digest));
    return fake_.URL("/manifest.json");
  };
  const std::string other_digest = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"wrong digest", [&] { return with_digest(other_digest); }, "verify checksum: sha256 mismatch: got {sha} want " + other_digest},
      {"climbing entry", [&] { return with_entries({{"opt/../../evil", "x"}}); },
       "install update: path traversal in archive entry: \"opt/../../evil\""},
      {"absolute entry", [&] { return with_entries({{"/abs", "x"}}); },
       "install update: absolute path in archive entry: \"/abs\""},
      {"dots in a name", [&] { return with_entries({{"opt/wispen/a..b", "x"}}); },
       "install update: path traversal in archive entry: \"opt/wispen/a..b\""},
      {"plain http elsewhere",
       [&] {
         fake_.Put("/manifest.json",
                   fmt::format(R"({{"schema":1,"version":"1.4.0","artifacts":{{"{}":{{"url":"http://0.0.0.0:{}/x","sha256":"{}"}}}}}})",
                               updatecheck::HostArtifactKey(), fake_.port(), other_digest));
         return fake_.URL("/manifest.json");
       },
       fmt::format("download update: refusing non-https update URL \"http://0.0.0.0:{}/x\"",
                   fake_.port())},
      {"over the cap",
       [&] {
         ts::PublishRelease(fake_, "x");
         fake_.PutSized("/rel/pkg.tar.gz", detail::kMaxArtifactBytes + 1);
         return fake_.URL("/manifest.json");
       },
       "download update: artifact exceeds 536870912 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::create_directories(prefix_);
    const std::string manifest = c.publish();
    Applier a = TestApplier(manifest);
    auto [r, err] = a.Apply(context::Context::Background());
    ASSERT_TRUE(err);
    std::string want = c.error;
    if (auto at = want.find("{sha}"); at != std::string::npos) {
      want.replace(at, 5, crypto::Sha256Hex(served));
    }
    EXPECT_EQ(err->Message(), want);
    EXPECT_FALSE(fs::exists(prefix_ / "opt" / "wispen" / "bin" / "wispen"));
    EXPECT_FALSE(fs::exists(TempDir() / "evil"));
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Find("event")->Find("action")->text(), "update.failed");
    EXPECT_EQ(events[0].Find("severity")->text(), "medium");
  }
  for (const auto& path : fake_.Log()) EXPECT_NE(path, "/x");
}

TEST_F(ApplyTest, DigestCaseLinksAndTheSizeCap) {
  // An upper-case digest matches; a link entry is skipped.
  std::string pkg = ts::Tarball({{"opt/wispen/bin/wispen", ts::VersionScript("wispen version 1.4.0")},
                                 {"opt/wispen/bin/link", "/etc/passwd", 0777, "symlink"}});
  ts::PublishRelease(fake_, pkg);
  std::string sha = crypto::Sha256Hex(pkg);
  for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fake_.Put("/manifest.json",
            fmt::format(R"({{"schema":1,"version":"1.4.0","artifacts":{{"{}":{{"url":"{}","sha256":"{}"}}}}}})",
                        updatecheck::HostArtifactKey(), fake_.URL("/rel/pkg.tar.gz"), sha));
  Applier a = TestApplier(fake_.URL("/manifest.json"));
  auto [r, err] = a.Apply(context::Context::Background());
  ASSERT_FALSE(err) << err->Message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_ / "opt/wispen/bin/link")));

  // Exactly the cap passes, one byte more does not (a smaller cap here).
  testutil::Override cap{detail::maxArtifactBytes, uint64_t{1000}};
  fake_.Put("/exact", std::string(1000, 'e'));
  fake_.Put("/over", std::string(1001, 'o'));
  auto exact = detail::download(a, context::Context::Background(), fake_.URL("/exact"),
                                TempDir() / "exact");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, crypto::Sha256Hex(std::string(1000, 'e')));
  EXPECT_EQ(fs::file_size(TempDir() / "exact"), 1000u);
  auto over =
      detail::download(a, context::Context::Background(), fake_.URL("/over"), TempDir() / "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "artifact exceeds 1000 bytes");
  auto missing = detail::download(a, context::Context::Background(), fake_.URL("/missing"),
                                  TempDir() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "HTTP 404");
}

TEST_F(ApplyTest, SecondRunFailsAtOnceWhileTheLockIsHeld) {
  const std::string manifest = ts::PublishRelease(fake_, ts::WispenPackage("wispen version 1.4.0"));
  fs::create_directories(prefix_ / "stage");
  const fs::path lock = prefix_ / "stage" / ".update.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Applier a = TestApplier(manifest);
  auto [r, err] = a.Apply(context::Context::Background());
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("another update is already running: ")) << err->Message();
  EXPECT_EQ(fake_.Count("/rel/pkg.tar.gz"), 0u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Find("message")->text().starts_with("another update is already running: "));
}

TEST_F(ApplyTest, SignedChecksums) {
  ts::Keys& keys = ts::Keys::Get();
  const std::string pkg = ts::WispenPackage("wispen version 1.4.0");
  const std::string sha = crypto::Sha256Hex(pkg);
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string error;  // empty: verifies
    size_t checksum_fetches = 1;
  };
  auto sign = [&](const std::string& sums) {
    fake_.Put("/rel/checksums.txt", sums);
    fake_.Put("/rel/checksums.txt.sig", keys.Sign(keys.release(), sums));
  };
  const std::string prefix = "verify release signature: ";
  const std::vector<Case> cases = {
      {"no key file", [&] { fake_.Remove("/rel/wispen-release-key.gpg"); },
       prefix + "download wispen-release-key.gpg: HTTP 404"},
      {"another key only", [&] { fake_.Put("/rel/wispen-release-key.gpg", keys.other().public_binary); },
       prefix + "the release's key is not a Wispen release key (" + keys.release().fingerprint + ")"},
      {"the release key among others",
       [&] {
         fake_.Put("/rel/wispen-release-key.gpg",
                   keys.other().public_binary + keys.release().public_binary);
       },
       ""},
      {"signed by another key",
       [&] {
         const std::string sums = sha + "  pkg.tar.gz\n";
         fake_.Put("/rel/checksums.txt", sums);
         fake_.Put("/rel/checksums.txt.sig", keys.Sign(keys.other(), sums));
         fake_.Put("/rel/wispen-release-key.gpg",
                   keys.other().public_binary + keys.release().public_binary);
       },
       prefix + "checksums.txt signature does not verify: ", 2},
      {"changed after signing",
       [&] { fake_.Put("/rel/checksums.txt", sha + "  pkg.tar.gz\n" + sha + "  extra\n"); },
       prefix + "checksums.txt signature does not verify: ", 2},
      {"listed twice", [&] { sign(sha + "  pkg.tar.gz\n" + sha + " *pkg.tar.gz\n"); },
       prefix + "signed checksums.txt has 2 entries for pkg.tar.gz, want 1"},
      {"listed only with ./", [&] { sign(sha + "  ./pkg.tar.gz\n"); },
       prefix + "signed checksums.txt has 0 entries for pkg.tar.gz, want 1"},
      {"a star line counts", [&] { sign("junk line here\n" + sha + " *pkg.tar.gz\n"); }, ""},
      {"signed digest differs", [&] { sign(std::string(64, 'b') + "  pkg.tar.gz\n"); },
       prefix + "sha256 mismatch: got " + sha + " want " + std::string(64, 'b')},
      {"armoured key after blank lines",
       [&] { fake_.Put("/rel/wispen-release-key.gpg", "\n\n  \n" + keys.release().public_armored); },
       ""},
      {"no pinned key", [&] { pinnedReleaseKeys = [] { return std::vector<std::string>{}; }; },
       prefix + "this build pins no Wispen release key, so this package cannot be verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::create_directories(prefix_);
    const std::string fpr = keys.release().fingerprint;
    pinnedReleaseKeys = [fpr] { return std::vector<std::string>{fpr}; };
    const std::string manifest = ts::PublishRelease(fake_, pkg);
    c.tamper();
    const size_t fetched_before = fake_.Count("/rel/checksums.txt");
    slept_ = std::chrono::milliseconds(0);
    Applier a = TestApplier(manifest);
    auto [r, err] = a.Apply(context::Context::Background());
    EXPECT_EQ(r.Verification, "sha256+gpg");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Message();
      EXPECT_TRUE(r.Updated);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Message().starts_with(c.error)) << err->Message();
    EXPECT_FALSE(r.Updated);
    EXPECT_FALSE(fs::exists(prefix_ / "opt"));
    if (c.name != "no pinned key") {
      EXPECT_EQ(fake_.Count("/rel/checksums.txt") - fetched_before, c.checksum_fetches);
    }
    EXPECT_EQ(slept_, c.checksum_fetches == 2 ? std::chrono::milliseconds(5000)
                                              : std::chrono::milliseconds(0));
    // No verify-* folder stays behind.
    for (const auto& n : StageNames()) EXPECT_FALSE(n.starts_with("verify-")) << n;
  }
}

TEST_F(ApplyTest, OutsideVerifiers) {
  ts::Keys& keys = ts::Keys::Get();
  const fs::path dir = TempDir() / "sig";
  const std::string sums = "abc  pkg.tar.gz\n";
  WriteFileOrDie(dir / "checksums.txt", sums);
  WriteFileOrDie(dir / "checksums.txt.sig", keys.Sign(keys.release(), sums));
  WriteFileOrDie(dir / "wispen-release-key.gpg", keys.release().public_binary);
  std::vector<std::string> looked;
  testutil::Override only_gpgv{detail::lookPath, [&](std::string_view name) -> std::optional<std::string> {
    looked.emplace_back(name);
    if (name == "gpgv") return detail::DefaultLookPath(name);
    return std::nullopt;
  }};
  auto got = detail::goodSignatures(context::Context::Background(), dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{keys.release().fingerprint});
  EXPECT_EQ(looked, std::vector<std::string>{"gpgv"});

  WriteFileOrDie(dir / "checksums.txt", sums + "changed\n");
  auto bad = detail::goodSignatures(context::Context::Background(), dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "checksums.txt signature does not verify (gpgv): exit status 1: "))
      << bad.error().Message();
  EXPECT_TRUE(errors::Is(bad.error(), detail::ErrSignatureMismatch));

  detail::lookPath = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto none = detail::goodSignatures(context::Context::Background(), dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "verifying the release signature needs gpgv or sqv; install gpgv (apt-get install "
            "gpgv, dnf install gnupg2) and retry");
}

// With Run, RestartCollector and CollectorRunning replaced: the system
// package path restarts and waits for the collector only when it ran before.
TEST_F(ApplyTest, CollectorRestartOnlyWhenItRanBefore) {
  struct Case {
    std::string name;
    bool ran_before;
    // Fake seconds after the restart at which it is up; negative: never.
    int up_after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"up after 59 s", true, 59, ""},
      {"never up", true, -1, "post-install health check failed: collector service is not running after update"},
      {"not running before", false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::create_directories(prefix_);
    const std::string manifest = ts::PublishRelease(fake_, "deb bytes", "1.4.0", "pkg.deb");
    Applier a = TestApplier(manifest);
    a.AllowInsecureTest = false;
    a.SkipGatekeeper = false;
    std::vector<std::string> calls;
    a.Run = [&](const context::Context&, const std::string& program,
                const std::vector<std::string>& args) -> std::pair<std::string, std::optional<Error>> {
      std::string line = program;
      for (const auto& x : args) line += " " + x;
      calls.push_back(line);
      if (program.ends_with("/bin/wispen")) return {"wispen version 1.4.0\n", std::nullopt};
      return {"", std::nullopt};
    };
    int restarts = 0;
    int probes = 0;
    std::optional<std::chrono::system_clock::time_point> restarted_at;
    a.RestartCollector = [&]() -> Status {
      ++restarts;
      restarted_at = now_;
      return {};
    };
    a.CollectorRunning = [&] {
      ++probes;
      if (!restarted_at) return c.ran_before;
      return c.up_after >= 0 && now_ - *restarted_at >= std::chrono::seconds(c.up_after);
    };
    auto [r, err] = a.Apply(context::Context::Background());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "dpkg --install " + (prefix_ / "stage" / "download.deb").string());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Message();
      EXPECT_TRUE(r.Updated);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), c.error);
      EXPECT_EQ(now_ - *restarted_at, std::chrono::seconds(60));
    }
    EXPECT_EQ(calls[1], (prefix_ / "opt/wispen/bin/wispen").string() + " version");
    if (c.ran_before) {
      EXPECT_EQ(restarts, 1);
      EXPECT_GT(probes, 100);
    } else {
      EXPECT_EQ(restarts, 0);
      EXPECT_EQ(probes, 1);
    }
  }
}

TEST_F(ApplyTest, WindowsInstallerOnTheStandIn) {
  struct Case {
    std::string name;
    int code;  // 0: success
    bool from_installed;
    std::string error;
    std::string message;
  };
  const fs::path win = TempDir() / "Program Files" / "Wispen";
  const fs::path installed = win / "bin" / "wispen.exe";
  const std::string log = (prefix_ / "stage" / "msiexec-install.log").string();
  const std::vector<Case> cases = {
      {"restart requested", 3010, true, "",
       "updated 1.3.76 -> 1.4.0; Windows finishes replacing files that were in use at the next "
       "restart"},
      {"plain success from elsewhere", 0, false, "", "updated 1.3.76 -> 1.4.0"},
      {"fatal error", 1603, true,
       "install update: msiexec install exited with 1603: Fatal error during installation. (log: " +
           log + ")",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::create_directories(prefix_);
    fs::remove_all(win);
    WriteFileOrDie(installed, "old exe");
    WriteFileOrDie(TempDir() / "elsewhere.exe", "copy of the cli");
    const std::string manifest = ts::PublishRelease(fake_, "msi bytes", "1.4.0", "pkg.msi");
    Applier a = TestApplier(manifest);
    a.AllowInsecureTest = false;
    a.SkipGatekeeper = false;
    a.WindowsDir = win.string();
    a.RestartCollector = []() -> Status { return errors::New("not expected"); };
    a.CollectorRunning = [] { return true; };
    a.Executable = [&]() -> Result<std::string> {
      return c.from_installed ? installed.string() : (TempDir() / "elsewhere.exe").string();
    };
    std::vector<std::string> calls;
    bool moved_aside = false;
    a.Run = [&](const context::Context&, const std::string& program,
                const std::vector<std::string>& args) -> std::pair<std::string, std::optional<Error>> {
      std::string line = program;
      for (const auto& x : args) line += " " + x;
      calls.push_back(line);
      if (program == "msiexec") {
        for (const auto& n : StageNames()) {
          if (n.starts_with("replaced-wispen-") && n.ends_with(".exe")) moved_aside = true;
        }
        EXPECT_EQ(ReadFileOrDie(installed), "old exe");
        if (c.code == 1603) {
          // The installer removed the executable before failing.
          fs::remove(installed);
          return {"Fatal error during installation.\n", errors::ExitStatus(1603)};
        }
        if (c.code != 0) return {"", errors::ExitStatus(c.code)};
        return {"", std::nullopt};
      }
      return {"wispen version 1.4.0", std::nullopt};
    };
    SetEnv("SystemRoot", std::nullopt);
    auto [r, err] = a.Apply(context::Context::Background());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "msiexec /i " + (prefix_ / "stage" / "download.msi").string() +
                            " /qn /norestart /l*v " + log);
    EXPECT_EQ(moved_aside, c.from_installed);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(r.Message, c.message);
      EXPECT_EQ(calls.at(1), installed.string() + " version");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
    EXPECT_FALSE(r.RolledBack);
    // The moved-aside executable is put back where the installer left none.
    EXPECT_EQ(ReadFileOrDie(installed), "old exe");
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Find("message")->text(),
              "msiexec install exited with 1603: Fatal error during installation. (log: " + log +
                  "); rollback failed: there is no previous package to reinstall, so the "
                  "machine is left as msiexec left it");
    auto diag = json::Parse(ReadFileOrDie(prefix_ / "stage" / "last_failure.json"));
    ASSERT_TRUE(diag);
    EXPECT_FALSE(diag->Find("rolled_back")->AsBool());
  }
}

TEST(SelfUpdateHelpers, VersionLinesEntriesAndChecksumLines) {
  struct VersionCase {
    std::string output, want;
    bool match;
  };
  for (const auto& c : std::vector<VersionCase>{
           {"wispen version 1.4.0\n", "1.4.0", true},
           {"wispen version v1.4.0", " 1.4.0 ", true},
           {"wispen version 1.4.0", "v1.4.0", true},
           {"wispen version 1.3.0", "1.4.0", false},
           {"version", "1.4.0", false},
           {"no such word 1.4.0", "1.4.0", false},
       }) {
    EXPECT_EQ(VersionLineMatches(c.output, c.want), c.match) << c.output << " / " << c.want;
  }

  struct JoinCase {
    std::string name;
    std::string error;
  };
  for (const auto& c : std::vector<JoinCase>{
           {"opt/wispen/bin/wispen", ""},
           {"./opt/x", ""},
           {"/etc/passwd", "absolute path in archive entry: \"/etc/passwd\""},
           {"\\evil", "absolute path in archive entry: \"\\\\evil\""},
           {"a/../b", "path traversal in archive entry: \"a/../b\""},
           {"x..y", "path traversal in archive entry: \"x..y\""},
       }) {
    auto got = detail::safeJoin("/p/q", c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->string().starts_with("/p/q/")) << got->string();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }

  EXPECT_EQ(detail::packageExt("a.tar.gz"), ".tar.gz");
  EXPECT_EQ(detail::packageExt("a.MSI"), ".pkg");
  EXPECT_TRUE(detail::isMSI("download.MSI"));
  EXPECT_EQ(detail::validSigFingerprints("[GNUPG:] NEWSIG\n[GNUPG:] VALIDSIG AB CD EF 1234\n"
                                         "[GNUPG:] VALIDSIG\nVALIDSIG x y z\n"),
            std::vector<std::string>{"1234"});
  EXPECT_TRUE(detail::armored("\n\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_FALSE(detail::armored("-----BEGIN P"));

  Package p;
  p.URL = "https://r.test/v/pkg.deb";
  auto links = detail::checksumLinks(p);
  ASSERT_TRUE(links);
  EXPECT_EQ((*links)[2], "https://r.test/v/wispen-release-key.gpg");
  p.Checksums.URL = "https://r.test/c";
  EXPECT_EQ(detail::checksumLinks(p).error().Message(),
            "the package names only some of its signed checksums' links");
  EXPECT_EQ(detail::checksumLinks(Package{.URL = "pkg", .SHA256 = {}, .Version = {}, .Name = {}, .Checksums = {}}).error().Message(),
            "package URL \"pkg\" has no file name");
}

}  // namespace
}  // namespace wispen::selfupdate
