// The devkit's connection-file and share-leaves subcommands.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/errors/errors.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunMorvellanPack(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunShare(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunVectorCheckpoint(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

Result<std::string> CallConnection(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  args.insert(args.begin(), "files");
  if (Status s = RunMorvellanPack(args, in, out); !s) return s.error();
  return out.str();
}

class DevkitConnectionFilesTest : public testutil::TempHomeTest {};

TEST_F(DevkitConnectionFilesTest, FilesRoundTrip) {
  EXPECT_EQ(*CallConnection({"connected", "--user"}), "false\n");
  auto refused = CallConnection({"write-secrets", "--user", "wsp_cli_x1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to store a credential that is not a Wispen device key");
  ASSERT_TRUE(CallConnection({"write-secrets", "--user", "wsp_device_k"}));
  EXPECT_EQ(*CallConnection({"read-device-key", "--user"}), "wsp_device_k\n");
  ASSERT_TRUE(CallConnection({"save-enrollment", "--user"},
                             R"({"organization_id":"o","enrolled_at":"2026-01-02T03:04:05.500+01:00",)"
                             R"("install_id":"i"})"));
  const std::string saved = *CallConnection({"load-enrollment", "--user"});
  EXPECT_NE(saved.find("\"enrolled_at\": \"2026-01-02T02:04:05.5Z\""), std::string::npos) << saved;
  EXPECT_TRUE(saved.starts_with("{\n  \"install_id\": \"i\",\n")) << saved;
  testutil::WriteFileOrDie(UserBaseDir() / "morvellan" / "vector.toml", "");
  ASSERT_TRUE(CallConnection({"mark-pending", "--user", "2026-01-02T03:04:05Z", "false"}));
  EXPECT_EQ(*CallConnection({"connected", "--user"}), "false\n");
  EXPECT_EQ(*CallConnection({"incomplete", "--user"}), "true\n");
  ASSERT_TRUE(CallConnection({"clear-pending", "--user"}));
  EXPECT_EQ(*CallConnection({"connected", "--user"}), "true\n");
  ASSERT_TRUE(CallConnection({"write-install-id", "--user", "abc"}));
  EXPECT_EQ(*CallConnection({"read-install-id", "--user"}), "abc\n");

  const std::string log = (TempDir() / "log.jsonl").string();
  ASSERT_TRUE(CallConnection({"ensure-key", "--user", "--log-path", log}));
  const std::string key_path = (UserBaseDir() / "metadata-hash-key").string();
  const std::string key = *CallConnection({"read-key", key_path});
  EXPECT_EQ(key, testutil::ReadFileOrDie(key_path));
  ASSERT_TRUE(CallConnection({"settle-key", "--user", "--log-path", log}));

  ASSERT_TRUE(CallConnection({"remove-state", "--user", "--keep-credentials"}));
  EXPECT_EQ(*CallConnection({"read-device-key", "--user"}), "wsp_device_k\n");
  ASSERT_TRUE(CallConnection({"remove-state", "--user"}));
  auto gone = CallConnection({"read-device-key", "--user"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "this endpoint is not connected to Morvellan managed ingest");
  EXPECT_FALSE(CallConnection({"read-key", key_path}));

  // Every operation but read-key names its mode.
  EXPECT_FALSE(CallConnection({"connected"}));
  EXPECT_FALSE(CallConnection({"nonsense", "--user"}));
}

TEST(DevkitShareLeavesTest, LeavesOfAValue) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {R"({"summary":{"tags":["a","b"],"title":"x"}})",
       "summary.tags[0]: a\nsummary.tags[1]: b\nsummary.title: x\n"},
      {R"({"a":"lower","B":"upper","n":1,"t":true,"z":null,"e":""})", "B: upper\na: lower\n"},
      {R"({"a":[{"b":[1,2,"deep"]}],"m":"two\nlines"})", "a[0].b[2]: deep\nm: two\nlines\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    std::vector<std::string> args = {"leaves"};
    ASSERT_TRUE(RunShare(args, in, out)) << c.input;
    EXPECT_EQ(out.str(), c.want) << c.input;
  }
}

TEST_F(DevkitConnectionFilesTest, SecureURLsAndCheckpointPlans) {
  std::istringstream none;
  std::ostringstream urls;
  std::vector<std::string> args = {"secure-url", "https://x.invalid", "http://127.0.0.1:9",
                                   "http://x.invalid"};
  ASSERT_TRUE(RunMorvellanPack(args, none, urls));
  EXPECT_EQ(urls.str(), "true\ntrue\nfalse\n");

  auto call = [](std::vector<std::string> a, const std::string& input = "") -> Result<std::string> {
    std::istringstream in(input);
    std::ostringstream out;
    if (Status s = RunVectorCheckpoint(a, in, out); !s) return s.error();
    return out.str();
  };
  EXPECT_EQ(*call({"checksum"}, "123456789"), "7800480153909949255\n");
  const std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "abc\nde");
  EXPECT_EQ(*call({"files", "--log", log}),
            "[{\"path\":\"" + log + "\",\"checksum\":11326673733556390544,\"end\":4,\"index\":0}]\n");
  const std::string data = (TempDir() / "data").string();
  const std::string plan =
      *call({"plan", "--data", data, "--source", "wispen_runtime", "--log", log});
  EXPECT_EQ(plan,
            "{\"positions\":[4],\"seeds\":[{\"checksum\":11326673733556390544,\"position\":4}],"
            "\"corrupt\":false,\"origin_changed\":true,\"needed\":true,\"rewrites\":true,"
            "\"origin\":{\"log_path\":\"" + log + "\",\"starts\":{\"11326673733556390544\":4}}}\n");
  const std::string origin = (TempDir() / "origin.json").string();
  testutil::WriteFileOrDie(origin, R"({"log_path":")" + log + R"(","starts":{}})");
  EXPECT_TRUE(call({"apply", "--data", data, "--source", "wispen_runtime", "--log", log,
                    "--origin", origin, "--now", "2026-01-01T00:00:00Z"})
                  ->starts_with("{\"positions\":[0],\"seeds\":[],"));
  EXPECT_FALSE(call({"plan", "--data", data, "--source", "s", "--log", log, "--rule", "x"}));

  // Staging with a ledger read from a file.
  const std::string ledger = (TempDir() / "ledger.json").string();
  testutil::WriteFileOrDie(ledger, R"({"runtime":[{"checksum":11326673733556390544,"confirmed":0,"end":4}]})");
  std::ostringstream staged;
  std::vector<std::string> stage = {"stage", "--log", log, "--ledger", ledger};
  ASSERT_TRUE(RunMorvellanPack(stage, none, staged));
  EXPECT_EQ(staged.str(), R"({"path":")" + (TempDir() / "cloud-backfill.jsonl").string() +
                              R"(","events":1,"bytes":4,"sessions":0})" + "\n");
}

TEST_F(DevkitConnectionFilesTest, CloudStatus) {
  auto call = [](std::vector<std::string> args) -> Result<std::string> {
    std::istringstream in;
    std::ostringstream out;
    args.insert(args.begin(), "status");
    if (Status s = RunMorvellanPack(args, in, out); !s) return s.error();
    return out.str();
  };
  const std::string dir = (TempDir() / "services").string();
  EXPECT_EQ(*call({"--user", "--forwarder", dir}),
            R"({"enabled":false,"forwarder":{"label":"","loaded":false,"running":false},"unsent_bytes":0})"
            "\n");
  EXPECT_EQ(*call({"--user", "--line", "--skip-check"}),
            "Wispen Cloud: not connected (run `wispen endpoint connect`)\n");
  EXPECT_FALSE(call({"--line"}));
  EXPECT_FALSE(call({"--user", "--system"}));
}

// The browser enrolment run as a program with its output to a pipe: the
// address to open is on the pipe while the command waits for the approval.
// The program is killed during the wait, so only what it flushed is read.
TEST_F(DevkitConnectionFilesTest, EnrollShowsTheAddressOnAPipeWhileWaiting) {
  account::cloudfake::FakeCloud cloud;
  cloud.Script("/api/cli/enroll/init", {200, "{}"});
  std::chrono::steady_clock::time_point init_seen{};
  sys::RunOptions run;
  run.argv = {std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit", "morvellan", "enroll",
              "--base-url", cloud.BaseURL(), "--install-id", "i-1", "--no-browser", "--timeout",
              "60s"};
  run.stderr_to = sys::RunOptions::Stderr::kCapture;
  run.deadline = std::chrono::seconds(30);
  run.stop = [&] {
    if (cloud.RequestsTo("/api/cli/enroll/init").empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (init_seen == std::chrono::steady_clock::time_point{}) init_seen = now;
    return now - init_seen > std::chrono::milliseconds(500);
  };
  const sys::RunResult r = sys::RunProgram(run);
  ASSERT_TRUE(r.started());
  EXPECT_TRUE(r.timed_out) << r.output << r.error_output;
  const std::string intro = "Open this URL in a browser where you are signed in to Morvellan:\n" +
                            cloud.BaseURL() + "/cli/enroll?port=";
  EXPECT_TRUE(r.output.starts_with(intro)) << r.output;
  EXPECT_TRUE(r.output.ends_with(
      "\nWaiting for a member of your organization to approve this device...\n"))
      << r.output;
}

}  // namespace
}  // namespace wispen::devkit
