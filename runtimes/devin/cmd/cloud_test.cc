#include "runtimes/devin/cmd/cloud.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cloud/cloud.h"
#include "cmd/endpoint/sync/sync.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/devin/store/cloud/devincloud.h"

namespace wispen::cmd {
namespace {

namespace catalog = runtimes::catalog;

// `wispen cloud` holds each group once: the runtimes' own, named by their
// descriptors' cloud_command, beside the shared printers and setups; Devin's
// holds its pull.
TEST(DevinCloudCommand, CloudGroupsAreNamedOnceByTheirDescriptors) {
  auto cloud = NewCloudCommand();
  std::map<std::string, int> seen;
  for (const auto& c : cloud->Commands()) ++seen[c->Name()];
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.cloud_command.empty()) return;
    EXPECT_EQ(seen[std::string(d.cloud_command)], 1) << d.id;
  });
  EXPECT_EQ(catalog::Describe(catalog::Runtime::kDevinCli).cloud_command, "devin");

  auto devin = NewDevinCloudCommand();
  ASSERT_EQ(devin->Commands().size(), 1u);
  const auto& pull = devin->Commands().front();
  EXPECT_EQ(pull->Name(), "pull");
  EXPECT_TRUE(pull->long_help.starts_with("Pull Devin Cloud (autonomous agent) telemetry"));
}

class DevinCloudPullTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TMPDIR", TempDir().string());
  }

  // Runs `wispen cloud ARGS` with the output captured.
  Status RunDevinCloud(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->silence_errors = true;
    root->AddCommand(NewCloudCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "cloud");
    return root->Execute(args);
  }

  cli::StringWriter out_, err_;
};

// `cloud devin pull` end to end against a loopback fake of the Devin API.
TEST_F(DevinCloudPullTest, SummaryAndRefusals) {
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    if (req.path == "/v3/organizations/o1/sessions") {
      res.set_content(R"({"items":[{"session_id":"S","status":"finished","user_id":"u1",)"
                      R"("created_at":100,"updated_at":160}]})",
                      "application/json");
    } else {
      res.set_content(
          R"({"items":[{"event_id":"m1","source":"user","message":"hi","created_at":120}]})",
          "application/json");
    }
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string state = (TempDir() / "devin.json").string();
  const std::string log = (TempDir() / "runtime.jsonl").string();
  for (const char* v : {"DEVIN_API_KEY", "DEVIN_ORG_ID", "WISPEN_CLOUD_GCS_BUCKET",
                        "WISPEN_CLOUD_GCS_CREDENTIALS_B64"}) {
    SetEnv(v, std::nullopt);
  }
  const std::vector<std::string> pull = {"devin",   "pull", "--base-url", base,
                                         "--state", state,  "--log-path", log};
  auto st = RunDevinCloud(pull);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("DEVIN_API_KEY is required ("));
  SetEnv("DEVIN_API_KEY", " k ");
  st = RunDevinCloud(pull);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "--org or DEVIN_ORG_ID is required");
  SetEnv("DEVIN_ORG_ID", "o1");
  SetEnv("WISPEN_CLOUD_GCS_BUCKET", "b");
  st = RunDevinCloud(pull);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "both WISPEN_CLOUD_GCS_BUCKET and WISPEN_CLOUD_GCS_CREDENTIALS_B64 are required for "
            "upload");
  EXPECT_EQ(requests.load(), 0);
  std::vector<std::string> no_upload = pull;
  no_upload.push_back("--no-upload");
  st = RunDevinCloud(no_upload);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "devin pull: 1 sessions, 1 changed, 3 events, 0 uploaded, 0 errors\n");
  st = RunDevinCloud(no_upload);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "devin pull: 1 sessions, 0 changed, 0 events, 0 uploaded, 0 errors\n");
  EXPECT_EQ(devincloud::ResolveStatePath(" ", "o1"),
            (Home() / ".wispen/cloud/devin/o1/state.json").string());
  server.stop();
  t.join();
}

// `cloud devin pull --watch`: a pass that fails (another pull holds the
// state's lock) is reported and the loop goes on after its wait (at least
// five seconds); an interrupt during a pass lets that pass finish, saves its
// state and ends the loop successfully, with the signal handlers restored.
TEST_F(DevinCloudPullTest, WatchEndsOnAnInterruptAfterThePass) {
  httplib::Server server;
  std::atomic<int> listings{0};
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v3/organizations/o1/sessions") {
      ++listings;
      res.set_content(R"({"items":[{"session_id":"S","status":"finished","user_id":"u1",)"
                      R"("created_at":100,"updated_at":160}]})",
                      "application/json");
      return;
    }
    // Mid-pass: the signal goes to this server thread, so the pull's own
    // reads are not cut short by it.
    ::raise(SIGTERM);
    res.set_content(
        R"({"items":[{"event_id":"m1","source":"user","message":"hi","created_at":120}]})",
        "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const char* v : {"WISPEN_CLOUD_GCS_BUCKET", "WISPEN_CLOUD_GCS_CREDENTIALS_B64"}) {
    SetEnv(v, std::nullopt);
  }
  SetEnv("DEVIN_API_KEY", "k");
  SetEnv("DEVIN_ORG_ID", "o1");
  const std::string state = (TempDir() / "devin.json").string();
  const std::string log = (TempDir() / "runtime.jsonl").string();
  const int lock = ::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::vector<std::chrono::nanoseconds> waits;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds d) {
                             waits.push_back(d);
                             ::flock(lock, LOCK_UN);
                             return waits.size() < 5;
                           }};
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  auto st = RunDevinCloud({"devin", "pull", "--watch", "--interval", "1s", "--no-upload",
                           "--base-url", fmt::format("http://127.0.0.1:{}", port), "--state", state,
                           "--log-path", log});
  ::close(lock);
  server.stop();
  t.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(listings.load(), 1);  // the locked pass asked for nothing
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  EXPECT_EQ(err_.str(), "devin pull error: another devin pull is using " + state + "\n");
  EXPECT_EQ(out_.str(), "devin pull: 1 sessions, 1 changed, 3 events, 0 uploaded, 0 errors\n");
  EXPECT_NE(testutil::ReadFileOrDie(state).find("\"done\": true"), std::string::npos);
  EXPECT_FALSE(watchInterrupted());
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace wispen::cmd
