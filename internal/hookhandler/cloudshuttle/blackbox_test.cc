// The built wispen-hooks in a cloud sandbox: a stop uploads the log, a
// failure changes nothing in the reply, and outside a sandbox nothing happens.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/hookhandler/cloudshuttle/fake_cloud_test.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::cloudshuttle {
namespace {

namespace fs = std::filesystem;
using fake::FakeCloud;
using fake::kRoot;
using fake::NumberedLines;
using fake::Str;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

const std::string kHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct HookRun {
  int status = -1;
  std::string out, err;
};

class ShuttleHookTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::error_code ec;
    fs::remove_all(kRoot, ec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kRoot, ec);
    TempHomeTest::TearDown();
  }
  // Runs one hook with a clean environment plus `env` ("NAME=value ...").
  HookRun Hook(const std::string& env, const std::string& command) {
    const fs::path dir = TempDir() / "run";
    fs::create_directories(dir);
    WriteFileOrDie(dir / "in", "{}");
    const std::string line = "env -i PATH=/usr/bin:/bin HOME=" + Quote(Home().string()) + " " +
                             env + " " + Quote(kHooks) +
                             " --platform claude --log /tmp/wispen/runtime.jsonl " + command +
                             " <" + Quote((dir / "in").string()) + " >" +
                             Quote((dir / "out").string()) + " 2>" + Quote((dir / "err").string());
    HookRun r;
    int st = std::system(line.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadFileOrDie(dir / "out");
    r.err = ReadFileOrDie(dir / "err");
    return r;
  }
  std::string ManagedEnv(const FakeCloud& f, const std::string& url = "") const {
    return "WISPEN_ORIGIN=cloud WISPEN_CLOUD_UPLOAD=morvellan WISPEN_CLOUD_INGEST_URL=" +
           Quote(url.empty() ? f.Url() : url) + " WISPEN_CLOUD_DEVICE_KEY=wsp_device_bb01";
  }
  // The platform's diagnostic log under the test HOME.
  std::string DiagnosticLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Home() / ".wispen", ec)) {
      if (e.path().filename() == "hooks.log") all += ReadFileOrDie(e.path());
    }
    return all;
  }
};

TEST_F(ShuttleHookTest, StopShipsTheLogToManagedIngest) {
  FakeCloud f(TempDir() / "fake");
  const std::string three = NumberedLines(1, 3);
  WriteFileOrDie(kRoot / "runtime.jsonl", three + "{\"n\":4");
  HookRun r = Hook(ManagedEnv(f), "stop");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Trimmed(r.out), "{}");
  EXPECT_EQ(r.err, "");
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Str(reqs[0], {"path"}), "/v1/ingest/runtime");
  EXPECT_EQ(Str(reqs[0], {"headers", "authorization"}), "Bearer wsp_device_bb01");
  EXPECT_EQ(Str(reqs[0], {"headers", "user-agent"}), "wispen-hooks-cloud");
  EXPECT_EQ(Str(reqs[0], {"text"}), three);
  auto state = json::Parse(ReadFileOrDie(kRoot / "shuttle-state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Find("last_size")->AsInt64(), static_cast<int64_t>(three.size()));
  EXPECT_EQ(Str(*state, {"last_object"}), f.Url("/v1/ingest/runtime"));

  WriteFileOrDie(kRoot / "runtime.jsonl", NumberedLines(1, 5));
  r = Hook(ManagedEnv(f), "stop");
  EXPECT_EQ(Trimmed(r.out), "{}");
  reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Str(reqs[1], {"text"}), NumberedLines(4, 2));

  // A revoked key: the same reply, a warning in the diagnostic log, the state kept.
  const std::string before = ReadFileOrDie(kRoot / "shuttle-state.json");
  f.Control(R"({"status":{"/v1/ingest":401}})");
  WriteFileOrDie(kRoot / "runtime.jsonl", NumberedLines(1, 6));
  r = Hook(ManagedEnv(f), "stop");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Trimmed(r.out), "{}");
  EXPECT_EQ(r.err, "");
  const std::string diag = DiagnosticLog();
  EXPECT_NE(diag.find("Cloud telemetry upload failed"), std::string::npos) << diag;
  EXPECT_NE(diag.find("managed ingest rejected the device key (HTTP 401): revoked, expired, or "
                      "its approver left the organization"),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find("\"level\":\"warn\""), std::string::npos) << diag;
  EXPECT_EQ(ReadFileOrDie(kRoot / "shuttle-state.json"), before);

  // The next session's start ships what is left, then forgets the stream.
  f.Control("{}");
  r = Hook(ManagedEnv(f), "session-start");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Trimmed(r.out), "{}");
  reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Str(reqs[3], {"text"}), NumberedLines(6, 1));
  EXPECT_FALSE(fs::exists(kRoot / "runtime.jsonl"));
  EXPECT_FALSE(fs::exists(kRoot / "shuttle-state.json"));
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleHookTest, OutsideASandboxOrUnconfiguredNothingHappens) {
  FakeCloud f(TempDir() / "fake");
  const std::string rest =
      " WISPEN_CLOUD_UPLOAD=morvellan WISPEN_CLOUD_INGEST_URL=" + Quote(f.Url()) +
      " WISPEN_CLOUD_DEVICE_KEY=wsp_device_bb01";
  for (const std::string& origin :
       {std::string(""), std::string("WISPEN_ORIGIN=local"), std::string("WISPEN_ORIGIN=CLOUD")}) {
    fs::remove_all(kRoot);
    for (const char* command : {"stop", "session-end", "session-start"}) {
      HookRun r = Hook(origin + rest + " WISPEN_CLOUD_LOG_PATH=/var/tmp/x.jsonl", command);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(Trimmed(r.out), "{}") << command;
      EXPECT_EQ(r.err, "") << origin << " " << command;
    }
    EXPECT_FALSE(fs::exists(kRoot)) << origin;
  }
  // In a sandbox, an http ingest URL off loopback counts as not configured.
  fs::create_directories(kRoot);
  WriteFileOrDie(kRoot / "runtime.jsonl", NumberedLines(0, 2));
  FakeCloud elsewhere(TempDir() / "fake2", "127.0.0.2");
  HookRun r = Hook(ManagedEnv(f, elsewhere.Url()), "stop");
  EXPECT_EQ(Trimmed(r.out), "{}");
  EXPECT_FALSE(fs::exists(kRoot / "shuttle-state.json"));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(f.Requests().empty());
}

TEST_F(ShuttleHookTest, ALogPathOutsideTheSandboxIsReplacedWithAWarning) {
  FakeCloud f(TempDir() / "fake");
  fs::create_directories(kRoot);
  WriteFileOrDie(kRoot / "runtime.jsonl", NumberedLines(0, 1));
  HookRun r = Hook(ManagedEnv(f) + " WISPEN_CLOUD_LOG_PATH=/var/tmp/x.jsonl", "stop");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Trimmed(r.out), "{}");
  EXPECT_EQ(r.err,
            "wispen-hooks: cloud shuttle ignores log path /var/tmp/x.jsonl outside /tmp/wispen; "
            "using /tmp/wispen/runtime.jsonl\n");
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Str(reqs[0], {"text"}), NumberedLines(0, 1));
}

}  // namespace
}  // namespace wispen::hookhandler::cloudshuttle
