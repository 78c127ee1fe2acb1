// The devkit's self-update check and its in-process wispen command tree.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testsupport.h"
#include "internal/updatecheck/updatecheck.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunUpdate(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

// A loopback update manifest that counts requests.
class FakeManifest {
 public:
  FakeManifest() {
    server_.Get("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeManifest() {
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/m.json", port_); }
  int Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int requests_ = 0;
  int status_ = 200;
  std::string body_;
};

class DevkitUpdateTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("WISPEN_UPDATE_MANIFEST_URL", fake_.URL());
    SetEnv("WISPEN_AUTO_UPDATE", std::nullopt);
    saved_exe_ = selfupdate::executablePath;
    saved_managed_ = selfupdate::managedConfigPath;
    selfupdate::managedConfigPath = [this] { return (TempDir() / "managed.json").string(); };
  }
  void TearDown() override {
    selfupdate::executablePath = saved_exe_;
    selfupdate::managedConfigPath = saved_managed_;
    testutil::TempHomeTest::TearDown();
  }
  std::pair<Status, std::string> Call(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status st = RunUpdate(args, in, out);
    return {std::move(st), out.str()};
  }
  std::vector<json::Value> Events(const fs::path& log) {
    std::vector<json::Value> out;
    std::istringstream lines(testutil::ReadFileOrDie(log));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  FakeManifest fake_;
  decltype(selfupdate::executablePath) saved_exe_;
  decltype(selfupdate::managedConfigPath) saved_managed_;
};

TEST_F(DevkitUpdateTest, CheckPrintsOneLineAndItsEvent) {
  const std::string arch = updatecheck::HostArtifactKey();
  fake_.Answer(200, R"({"schema":1,"version":"v1.4.0","artifacts":{")" + arch +
                        R"(":{"url":"https://d.test/w.tar.gz","sha256":"ab"}}})");
  const fs::path log = TempDir() / "logs" / "system.jsonl";
  auto [st, out] = Call({"check", "--version", "1.3.76", "--executable", "/opt/wispen/bin/wispen",
                         "--mode", " Check-Only ", "--event-log", log.string()});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, R"({"action":"update.available","reason":"update_available",)"
                 R"("current_version":"v1.3.76","latest_version":"v1.4.0","update_available":true,)"
                 R"("below_minimum_supported":false,"install_kind":"system_pkg","mode":"check-only",)"
                 R"("artifact_arch":")" +
                     arch + R"(","has_artifact":true})" + "\n");
  auto events = Events(log);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Find("event")->Find("action")->text(), "update.available");
  EXPECT_EQ(events[0].Find("raw")->Find("artifact_url")->text(), "https://d.test/w.tar.gz");
  EXPECT_EQ(events[0].Find("raw")->Find("manifest_url")->text(), fake_.URL());

  // A failed check: its error, no line, and an "update.check_failed" event.
  fake_.Answer(500, "{}");
  std::tie(st, out) = Call({"check", "--version", "1.3.76", "--event-log", log.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "");
  events = Events(log);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Find("event")->Find("action")->text(), "update.check_failed");
  EXPECT_EQ(events[1].Find("message")->text(), st.error().Message());

  // A dev build asks nothing.
  const int before = fake_.Requests();
  std::tie(st, out) = Call({"check", "--version", "dev"});
  ASSERT_TRUE(st);
  EXPECT_NE(out.find(R"("action":"update.unsupported","reason":"dev_build")"), std::string::npos);
  EXPECT_EQ(fake_.Requests(), before);

  std::tie(st, out) = Call({"check", "--version"});
  EXPECT_FALSE(st);
}

// The wispen command tree through the built tool, with the running version,
// executable and public-release switch replaced.
TEST_F(DevkitUpdateTest, WispenRunsTheCommandTree) {
  struct Case {
    std::string flags;
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string devkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";
  const std::vector<Case> cases = {
      {"--version dev", "version check", 0,
       "Wispen dev build: update checks require a released version.\n", ""},
      {"--version 1.3.76 --public-release off", "version check", 0,
       "This build of Wispen is not updated from Wispen's public releases.\n", ""},
      {"--version 0.1.0-dev", "version check", 0,
       "Wispen version \"0.1.0-dev\" cannot be compared to released versions.\n", ""},
      {"--version 1.3.76", "version refresh extra", 1, "", ""},
  };
  fs::create_directories(TempDir());
  for (const Case& c : cases) {
    const fs::path out = TempDir() / "out";
    const fs::path err = TempDir() / "err";
    const std::string line = "CI=1 '" + devkit + "' wispen " + c.flags + " -- " + c.args + " >'" +
                             out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << line;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << line << "\n" << testutil::ReadFileOrDie(err);
    EXPECT_EQ(testutil::ReadFileOrDie(out), c.out) << line;
    if (c.status == 0) {
      EXPECT_EQ(testutil::ReadFileOrDie(err), c.err) << line;
    } else {
      EXPECT_NE(testutil::ReadFileOrDie(err), "") << line;
    }
  }
  // The version line shows the replaced running version.
  const fs::path out = TempDir() / "out";
  const std::string line =
      "CI=1 '" + devkit + "' wispen --version 1.3.76 -- version >'" + out.string() + "'";
  ASSERT_EQ(std::system(line.c_str()), 0);
  EXPECT_EQ(testutil::ReadFileOrDie(out).rfind("wispen version 1.3.76 (", 0), 0u);
  EXPECT_FALSE(fs::exists(UserBaseDir() / "update-check.json"));
  EXPECT_EQ(fake_.Requests(), 0);

  // The replaced executable decides the advice.
  fake_.Answer(200, R"({"tag_name":"v1.4.0","html_url":"https://r.test/1"})");
  const std::string check = "CI=1 WISPEN_RELEASE_API_URL='" + fake_.URL() + "' '" + devkit +
                            "' wispen --version 1.3.76 --executable /opt/homebrew/bin/wispen "
                            "-- version check >'" +
                            out.string() + "'";
  ASSERT_EQ(std::system(check.c_str()), 0);
  EXPECT_EQ(testutil::ReadFileOrDie(out),
            "Wispen v1.4.0 is available. Current version: v1.3.76\n"
            "Update with: brew update && brew upgrade wispen\n");
  EXPECT_EQ(fake_.Requests(), 1);
}

// --release-key replaces the pinned list: a release signed by that key
// installs in test mode; any other key is refused.
TEST_F(DevkitUpdateTest, WispenReleaseKeyReplacesThePinnedList) {
  namespace ts = selfupdate::testsupport;
  ts::FakeRelease release;
  const std::string manifest = ts::PublishRelease(release, ts::WispenPackage("wispen version 1.4.0"));
  const std::string devkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";
  fs::create_directories(TempDir());
  const std::string other = ts::Keys::Get().other().fingerprint;
  struct Case {
    std::string key;
    int status;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{
           {other, 1,
            "Error: verify release signature: the release's key is not a Wispen release key (" +
                other + ")\n"},
           {ts::Keys::Get().release().fingerprint, 0, "Package verification: sha256+gpg\n"}}) {
    const fs::path prefix = TempDir() / "P";
    const fs::path out = TempDir() / "out";
    const std::string line = "CI=1 WISPEN_UPDATE_MANIFEST_URL='" + manifest + "' '" + devkit +
                             "' wispen --version 1.3.76 --release-key " + c.key +
                             " -- endpoint update --apply --allow-insecure-test --install-prefix '" +
                             prefix.string() + "' >'" + out.string() + "' 2>&1";
    int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << line;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << testutil::ReadFileOrDie(out);
    EXPECT_TRUE(testutil::ReadFileOrDie(out).ends_with(c.tail)) << testutil::ReadFileOrDie(out);
  }
}

// A damaged signature and a build given an empty release key each end in
// the command's own one-line error: nothing of the OpenPGP library's own
// diagnostics reaches standard error beside it.
TEST_F(DevkitUpdateTest, SignatureFailuresPrintOneClearMessage) {
  namespace ts = selfupdate::testsupport;
  ts::FakeRelease release;
  const std::string sums_pkg = ts::WispenPackage("wispen version 1.4.0");
  const std::string manifest = ts::PublishRelease(release, sums_pkg);
  const std::string devkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";
  fs::create_directories(TempDir());
  const std::string fpr = ts::Keys::Get().release().fingerprint;
  auto run = [&](const std::string& key) {
    const fs::path prefix = TempDir() / "P";
    const fs::path out = TempDir() / "out", err = TempDir() / "err";
    const std::string line = "CI=1 WISPEN_UPDATE_MANIFEST_URL='" + manifest + "' '" + devkit +
                             "' wispen --version 1.3.76 --release-key '" + key +
                             "' -- endpoint update --apply --allow-insecure-test --install-prefix '" +
                             prefix.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << line;
    return testutil::ReadFileOrDie(err);
  };
  EXPECT_EQ(run(""),
            "Error: verify release signature: this build pins no Wispen release key, so this "
            "package cannot be verified\n");

  // The signature's last value damaged: its bit count no longer matches.
  const std::string sums = crypto::Sha256Hex(sums_pkg) + "  pkg.tar.gz\n" +
                           crypto::Sha256Hex("other") + "  other.txt\n";
  std::string sig = ts::Keys::Get().Sign(ts::Keys::Get().release(), sums);
  ASSERT_GT(sig.size(), 40u);
  sig[sig.size() - 32] = 0;
  sig[sig.size() - 31] = 0;
  release.Put("/rel/checksums.txt.sig", sig);
  const std::string err = run(fpr);
  EXPECT_TRUE(err.starts_with(
      "Error: verify release signature: checksums.txt signature does not verify: "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace wispen::devkit
