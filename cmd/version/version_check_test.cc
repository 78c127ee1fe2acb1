#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/version/version_command.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace uc = updatecheck;

// A loopback stand-in for the latest-release API that logs every request.
class FakeReleaseAPI {
 public:
  FakeReleaseAPI() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/latest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeReleaseAPI() {
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  size_t Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
  int status_ = 200;
  std::string body_;
};

class VersionCheckTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("CI", std::nullopt);
    SetEnv("WISPEN_UPDATE_CHECK", std::nullopt);
    SetEnv("WISPEN_RELEASE_API_URL", fake_.URL("/latest"));
    saved_version_ = runningVersion;
    saved_now_ = versionNow;
    versionNow = [this] { return now_; };
    Version("1.3.76");
  }
  void TearDown() override {
    runningVersion = saved_version_;
    versionNow = saved_now_;
    testutil::TempHomeTest::TearDown();
  }
  void Version(std::string v) {
    runningVersion = [v] { return v; };
  }
  std::pair<Status, std::string> Run(std::vector<std::string> args) {
    cli::StringWriter out, err;
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewVersionCommand());
    root->SetOut(&out);
    root->SetErr(&err);
    root->silence_errors = true;
    Status st = root->Execute(args);
    return {st, out.str()};
  }
  std::string CachePath() { return updateCachePath(); }

  FakeReleaseAPI fake_;
  uc::TimePoint now_ = uc::TimePoint(std::chrono::seconds(1'800'000'000));
  decltype(runningVersion) saved_version_;
  sys::Clock saved_now_;
};

TEST_F(VersionCheckTest, CheckPrintsTheAnswerAndRecordsIt) {
  fake_.Answer(200, R"({"tag_name":"v1.4.0","html_url":"https://r.test/1"})");
  auto [st, out] = Run({"version", "check"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out,
            "Wispen v1.4.0 is available. Current version: v1.3.76\nDownload: https://r.test/1\n");
  struct stat info {};
  ASSERT_EQ(::stat(CachePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  uc::Cache cache = uc::LoadCache(CachePath());
  EXPECT_EQ(cache.latest_version, "v1.4.0");
  EXPECT_EQ(cache.last_checked_at, now_);

  fake_.Answer(200, R"({"tag_name":"v1.4.0","html_url":""})");
  std::tie(st, out) = Run({"version", "check"});
  EXPECT_EQ(out, "Wispen v1.4.0 is available. Current version: v1.3.76\nDownload: " +
                     uc::ReleasePageURL() + "\n");

  // A failure keeps the version seen and moves the check time.
  now_ += std::chrono::hours(1);
  fake_.Answer(500, "{}");
  std::tie(st, out) = Run({"version", "check"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unable to check for Wispen updates: release lookup returned HTTP 500");
  cache = uc::LoadCache(CachePath());
  EXPECT_EQ(cache.latest_version, "v1.4.0");
  EXPECT_EQ(cache.last_checked_at, now_);

  fake_.Answer(200, R"({"tag_name":"1.3.76","html_url":"https://r.test/1"})");
  std::tie(st, out) = Run({"version", "--check"});
  ASSERT_TRUE(st);
  EXPECT_EQ(out.rfind("wispen version ", 0), 0u) << out;
  EXPECT_NE(out.find("\nWispen v1.3.76 is up to date.\n"), std::string::npos) << out;
}

TEST_F(VersionCheckTest, AdviceFollowsTheInstallKind) {
  struct Case {
    std::string executable;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"/opt/wispen/bin/wispen", "Update with: sudo wispen endpoint update --apply\n"},
      {"/opt/homebrew/bin/wispen", "Update with: brew update && brew upgrade wispen\n"},
      {"/usr/local/Cellar/wispen/1/bin/wispen",
       "Update with: brew update && brew upgrade wispen\n"},
      {"/usr/local/bin/wispen", "Download: https://r.test/1\n"},
      {"", "Download: https://r.test/1\n"},
  };
  auto saved = selfupdate::executablePath;
  fake_.Answer(200, R"({"tag_name":"v1.4.0","html_url":"https://r.test/1"})");
  ASSERT_TRUE(uc::SaveCache(CachePath(), uc::Cache{"v1.4.0", "https://r.test/1", now_}));
  for (const Case& c : cases) {
    selfupdate::executablePath = [&c] { return c.executable; };
    auto [st, out] = Run({"version", "check"});
    ASSERT_TRUE(st) << c.executable << ": " << st.error().Message();
    EXPECT_EQ(out, "Wispen v1.4.0 is available. Current version: v1.3.76\n" + c.advice)
        << c.executable;
    cli::StringWriter notice;
    defaultShowCachedUpdateNotice(notice, false);
    EXPECT_EQ(notice.str(), "Update available \u00b7 v1.3.76 \u2192 v1.4.0\nRelease notes: " +
                                uc::ChangelogURL() + "\n" + c.advice + "\n")
        << c.executable;
  }
  selfupdate::executablePath = saved;
}

TEST_F(VersionCheckTest, BuildsThatCannotBeComparedAskNothing) {
  struct Case {
    std::string version, want;
  };
  const Case cases[] = {
      {"dev", "Wispen dev build: update checks require a released version.\n"},
      {"0.1.0-dev", "Wispen version \"0.1.0-dev\" cannot be compared to released versions.\n"},
  };
  for (const Case& c : cases) {
    Version(c.version);
    auto [st, out] = Run({"version", "check"});
    ASSERT_TRUE(st) << c.version;
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(fake_.Requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(CachePath()));

  auto saved = uc::publicRelease;
  uc::publicRelease = [] { return false; };
  auto [st, out] = Run({"version", "check"});
  uc::publicRelease = saved;
  EXPECT_EQ(out, "This build of Wispen is not updated from Wispen's public releases.\n");
}

TEST_F(VersionCheckTest, ASourceThatNeverAnswersFailsOnTheTimeLimit) {
  SetEnv("WISPEN_RELEASE_API_URL", fake_.URL("/hang"));
  auto started = std::chrono::steady_clock::now();
  auto [st, out] = Run({"version", "check"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("unable to check for Wispen updates: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST_F(VersionCheckTest, RefreshOnlyWhenStaleAndAllowed) {
  fake_.Answer(200, R"({"tag_name":"v1.4.0","html_url":"https://r.test/1"})");
  ASSERT_TRUE(uc::SaveCache(CachePath(), uc::Cache{"v1.3.80", "", now_ - std::chrono::hours(1)}));
  auto [st, out] = Run({"version", "refresh"});
  EXPECT_TRUE(st);
  EXPECT_EQ(out, "");
  EXPECT_EQ(fake_.Requests(), 0u);

  now_ += std::chrono::hours(30);
  for (const char* var : {"CI", "WISPEN_UPDATE_CHECK"}) {
    SetEnv(var, std::string(var) == "CI" ? "1" : "off");
    std::tie(st, out) = Run({"version", "refresh"});
    EXPECT_TRUE(st);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fake_.Requests(), 0u) << var;
    SetEnv(var, std::nullopt);
  }

  std::tie(st, out) = Run({"version", "refresh"});
  EXPECT_TRUE(st);
  EXPECT_EQ(out, "");
  EXPECT_EQ(fake_.Requests(), 1u);
  EXPECT_EQ(uc::LoadCache(CachePath()).latest_version, "v1.4.0");

  std::tie(st, out) = Run({"version", "refresh", "extra"});
  EXPECT_FALSE(st);
}

TEST_F(VersionCheckTest, RootNoticeFromTheCache) {
  int refreshes = 0;
  auto saved = startDetachedRefresh;
  startDetachedRefresh = [&] { ++refreshes; };
  ASSERT_TRUE(uc::SaveCache(CachePath(), uc::Cache{"v1.4.0", "https://r.test/1", now_}));
  cli::StringWriter out;
  defaultShowCachedUpdateNotice(out, true);
  EXPECT_EQ(out.str(),
            "\x1b[38;5;208mUpdate available \u00b7 v1.3.76 \u2192 v1.4.0\n\x1b[0m"
            "Release notes: " +
                uc::ChangelogURL() + "\nDownload: https://r.test/1\n\n");
  EXPECT_EQ(refreshes, 0);

  // A stale cache starts one refresh; a current version prints nothing.
  now_ += std::chrono::hours(24);
  Version("1.4.0");
  cli::StringWriter quiet;
  defaultShowCachedUpdateNotice(quiet, false);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(refreshes, 1);
  startDetachedRefresh = saved;
  EXPECT_EQ(fake_.Requests(), 0u);
}

}  // namespace
}  // namespace wispen::cmd
