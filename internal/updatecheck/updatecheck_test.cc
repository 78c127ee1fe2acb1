#include "internal/updatecheck/updatecheck.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::updatecheck {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;

TEST(Versions, ReleaseRulesDisplayAndOrder) {
  struct Case {
    std::string text;
    bool release;
    std::string display;
  };
  const Case cases[] = {
      {"v1.3.76", true, "v1.3.76"},
      {"1.3.76", true, "v1.3.76"},
      {"1.3.76  ", true, "v1.3.76"},
      {"01.3.76", true, "v01.3.76"},
      {"1.3", false, "1.3"},
      {"1.3.76.1", false, "1.3.76.1"},
      {"1.3.76-rc1", false, "1.3.76-rc1"},
      {"V1.3.76", false, "V1.3.76"},
      {"0.1.0-dev", false, "0.1.0-dev"},
      {"dev", false, "dev"},
      {" dev ", false, "dev"},
      {"", false, ""},
      {"1..2", false, "1..2"},
      {"\xd9\xa1.2.3", false, "\xd9\xa1.2.3"},
      {"99999999999999999999.1.1", false, "99999999999999999999.1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReleaseVersion(c.text), c.release) << c.text;
    EXPECT_EQ(CanCheckVersion(c.text), c.release) << c.text;
    EXPECT_EQ(displayVersion(c.text), c.display) << c.text;
  }
  struct Order {
    std::string a, b;
    int order;
    bool ok;
  };
  const Order orders[] = {
      {"v1.3.76", "1.3.76 ", 0, true}, {"1.3.100", "1.3.99", 1, true},
      {"01.3.76", "1.3.76", 0, true},  {"1.2.9", "1.3.0", -1, true},
      {"2.0.0", "1.99.99", 1, true},   {"dev", "1.0.0", 0, false},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(compareVersions(o.a, o.b), std::make_pair(o.order, o.ok)) << o.a << " " << o.b;
  }
}

TEST(Manifest, ValidationOrderAndArtifacts) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {R"({"version":"nope"})", "update manifest missing schema"},
      {R"({"schema":0,"version":"1.0.0"})", "update manifest missing schema"},
      {R"({"schema":2,"version":"nope"})", "update manifest schema 2 is newer than supported 1"},
      {R"({"schema":1,"version":"  "})", "update manifest missing version"},
      {R"({"schema":1,"version":"1.4.0-rc1"})",
       "update manifest version \"1.4.0-rc1\" is not a release version"},
      {R"({"schema":1,"version":"1.4.0","min_supported_version":"junk","unknown":[1]})", ""},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.body;
      if (m) {
        EXPECT_TRUE(m->artifacts.empty());
      }
    } else {
      ASSERT_FALSE(m) << c.body;
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
  auto bad = ParseManifest("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode update manifest: ", 0), 0u);

  auto m = ParseManifest(
      R"({"schema":1,"version":"v1.4.0","artifacts":{"linux_amd64":{"url":"https://d/x","sha256":"ab"},)"
      R"("linux_arm64":{"url":"https://d/y","sha256":" "}}})");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->ArtifactFor("linux_amd64"));
  EXPECT_EQ(m->ArtifactFor("linux_amd64")->url, "https://d/x");
  EXPECT_FALSE(m->ArtifactFor("linux_arm64"));
  EXPECT_FALSE(m->ArtifactFor("windows_amd64"));

  m->min_supported_version = "1.3.0";
  auto e = EvaluateManifest("1.2.9", *m);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->UpdateAvailable);
  EXPECT_TRUE(e->BelowMinimumSupported);
  EXPECT_EQ(e->LatestVersion, "v1.4.0");
  e = EvaluateManifest(" dev ", *m);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->CurrentIsDev);
  m->version = "later";
  auto not_comparable = EvaluateManifest("1.0.0", *m);
  ASSERT_FALSE(not_comparable);
  EXPECT_TRUE(errors::Is(not_comparable.error(), ErrNotComparable));
  EXPECT_EQ(not_comparable.error().Message(),
            "latest release version could not be compared: \"later\"");
}

TEST(DownloadRule, SecureURLs) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"https://r.test/x", ""},
      {"http://127.0.0.1:8080/x", ""},
      {"http://127.9.9.9/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://localhost/x", ""},
      {"HTTPS://r.test/x", ""},
      {"http://10.1.2.3/x", "refusing non-https update URL \"http://10.1.2.3/x\""},
      {"http://0.0.0.0:80/x", "refusing non-https update URL \"http://0.0.0.0:80/x\""},
      {"http://localhost.evil.test/x",
       "refusing non-https update URL \"http://localhost.evil.test/x\""},
      {"ftp://r.test/x", "refusing non-https update URL \"ftp://r.test/x\""},
      {"https:///x", "\"https:///x\" has no host"},
  };
  for (const Case& c : cases) {
    Status st = RequireSecureURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// A loopback stand-in for the release service that logs every request.
class FakeReleaseService {
 public:
  FakeReleaseService() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Logged before the answer goes out, so the log is complete when the
    // client has its response.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeReleaseService() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST(DownloadRule, RedirectsAreHeldToTheRule) {
  FakeReleaseService fake;
  const int port = fake.port();
  fake.server().Get("/away", [port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://0.0.0.0:{}/m.json", port));
  });
  fake.server().Get("/m.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"schema":1,"version":"1.4.0"})", "application/json");
  });
  fake.server().Get(R"(/hop/(\d+))", [port](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_redirect(fmt::format("http://127.0.0.1:{}/hop/{}", port, n + 1));
  });
  fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"schema":1,"version":"1.4.0","pad":")" + std::string(1 << 20, 'x') + "\"}",
                    "application/json");
  });

  ManifestSource src;
  src.url = fake.URL("/away");
  auto got = src.Fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("refusing non-https update URL \"http://0.0.0.0:{}/m.json\"", port));
  EXPECT_EQ(fake.Log(), std::vector<std::string>{"/away"});

  src.url = fake.URL("/m.json");
  got = src.Fetch();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->version, "1.4.0");

  src.url = fake.URL("/hop/0");
  got = src.Fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stopped after 10 redirects");
  auto log = fake.Log();
  EXPECT_EQ(log.back(), "/hop/10");

  src.url = fake.URL("/big");
  got = src.Fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("decode update manifest: ", 0), 0u)
      << got.error().Message();

  src.url = "http://10.1.2.3/x";
  got = src.Fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "update manifest: refusing non-https update URL \"http://10.1.2.3/x\"");
}

class FixedSource : public Source {
 public:
  Result<Release> Latest() override {
    ++calls;
    if (fail) return errors::New("release lookup returned HTTP 500");
    return release;
  }
  Release release;
  bool fail = false;
  int calls = 0;
};

TEST(Check, AgainstASource) {
  auto src = std::make_shared<FixedSource>();
  src->release = {"v1.4.0", "https://r.test/1"};
  struct Case {
    std::string current;
    bool update, dev, unsupported;
    int calls;
  };
  const Case cases[] = {
      {"1.3.76", true, false, false, 1}, {"v1.4.0", false, false, false, 1},
      {" dev ", false, true, false, 0},  {"0.1.0-dev", false, false, true, 0},
      {"", false, false, true, 0},
  };
  for (const Case& c : cases) {
    src->calls = 0;
    Checker checker{c.current, src};
    auto [r, err] = checker.Check();
    EXPECT_FALSE(err) << c.current;
    EXPECT_EQ(r.UpdateAvailable, c.update) << c.current;
    EXPECT_EQ(r.CurrentIsDev, c.dev) << c.current;
    EXPECT_EQ(r.UnsupportedCurrentVersion, c.unsupported) << c.current;
    EXPECT_EQ(src->calls, c.calls) << c.current;
  }
  src->fail = true;
  auto [r, err] = Checker{"1.3.76", src}.Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(r.CurrentVersion, "v1.3.76");
  EXPECT_EQ(r.LatestVersion, "");
}

TEST(Check, LatestReleaseFromTheLoopbackService) {
  FakeReleaseService fake;
  std::atomic<int> status{200};
  std::string body = R"({"tag_name":"v1.4.0","html_url":"https://r.test/1","other":1})";
  fake.server().Get("/latest", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Accept"), "application/vnd.github+json");
    EXPECT_EQ(req.get_header_value("User-Agent"), "wispen-update-check");
    res.status = status;
    res.set_content(body, "application/json");
  });
  GitHubSource gh;
  gh.endpoint = fake.URL("/latest");
  auto rel = gh.Latest();
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Version, "v1.4.0");
  EXPECT_EQ(rel->URL, "https://r.test/1");
  status = 500;
  rel = gh.Latest();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "release lookup returned HTTP 500");
  status = 200;
  body = R"({"html_url":"x"})";
  rel = gh.Latest();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "release lookup did not include tag_name");

  // The override is held to the download rule.
  std::map<std::string, std::string> env = {{"WISPEN_RELEASE_API_URL", "http://10.1.2.3/x"}};
  auto lookup = [&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto [r, err] = DefaultChecker("1.3.76", lookup).Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "release lookup: refusing non-https update URL \"http://10.1.2.3/x\"");
  EXPECT_EQ(fake.Log().size(), 3u);
}

TEST(Switches, Disabled) {
  struct Case {
    std::map<std::string, std::string> env;
    bool disabled;
  };
  const Case cases[] = {
      {{}, false},
      {{{"WISPEN_UPDATE_CHECK", " OFF "}}, true},
      {{{"WISPEN_UPDATE_CHECK", "0"}}, true},
      {{{"WISPEN_UPDATE_CHECK", "yes"}}, false},
      {{{"WISPEN_UPDATE_CHECK", "1"}, {"CI", "1"}}, true},
      {{{"CI", "  "}}, false},
  };
  for (const Case& c : cases) {
    auto lookup = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(Disabled(lookup), c.disabled);
  }
  auto saved = publicRelease;
  publicRelease = [] { return false; };
  EXPECT_TRUE(Disabled([](std::string_view) { return std::nullopt; }));
  publicRelease = saved;
}

class CacheTest : public testutil::TempHomeTest {};

TEST_F(CacheTest, StalenessNoticeRecordAndFile) {
  const TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));
  struct Case {
    TimePoint at;
    bool stale;
  };
  const Case cases[] = {
      {TimePoint{}, true},
      {now + nanoseconds(1), true},
      {now - hours(24), true},
      {now - hours(24) + nanoseconds(1), false},
      {now, false},
  };
  for (const Case& c : cases) {
    Cache cache;
    cache.last_checked_at = c.at;
    EXPECT_EQ(cache.Stale(now), c.stale) << FormatTime(c.at);
  }

  Cache cache{"v1.4.0", "https://r.test/1", now - hours(30)};
  EXPECT_TRUE(cache.Notice("1.3.76").UpdateAvailable);
  EXPECT_FALSE(cache.Notice("dev").UpdateAvailable);
  EXPECT_FALSE(Cache{}.Notice("1.3.76").UpdateAvailable);

  Cache failed = cache.Record(CheckResult{}, errors::New("boom"), now);
  EXPECT_EQ(failed.latest_version, "v1.4.0");
  EXPECT_EQ(failed.release_url, "https://r.test/1");
  EXPECT_EQ(failed.last_checked_at, now);
  CheckResult newer;
  newer.LatestVersion = "v1.5.0";
  newer.ReleaseURL = "https://r.test/2";
  Cache updated = cache.Record(newer, std::nullopt, now);
  EXPECT_EQ(updated.latest_version, "v1.5.0");
  EXPECT_EQ(updated.release_url, "https://r.test/2");

  const fs::path path = TempDir() / "base" / "update-check.json";
  const TimePoint odd = now + nanoseconds(123456789);
  ASSERT_TRUE(SaveCache(path.string(), Cache{"v1.4.0", "", odd}));
  EXPECT_EQ(testutil::ReadFileOrDie(path),
            "{\n  \"latest_version\": \"v1.4.0\",\n  \"last_checked_at\": "
            "\"2027-01-15T08:00:00.123456789Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "update-check.json");
  }
  Cache back = LoadCache(path.string());
  EXPECT_EQ(back.latest_version, "v1.4.0");
  EXPECT_EQ(back.last_checked_at, odd);

  for (const std::string bad :
       {"{", "[]", R"({"last_checked_at":"yesterday"})", R"({"latest_version":3})"}) {
    testutil::WriteFileOrDie(path, bad);
    Cache c = LoadCache(path.string());
    EXPECT_EQ(c.latest_version, "") << bad;
    EXPECT_EQ(c.last_checked_at, TimePoint{}) << bad;
  }
  EXPECT_FALSE(SaveCache("", Cache{}));

  // A link planted in the cache's place is not read through.
  const fs::path theirs = path.parent_path() / "theirs.json";
  testutil::WriteFileOrDie(theirs, R"({"latest_version":"v9.9.9"})");
  fs::remove(path);
  fs::create_symlink(theirs, path);
  EXPECT_EQ(LoadCache(path.string()).latest_version, "");
}

}  // namespace
}  // namespace wispen::updatecheck
