// The Rapid7 pack: its Vector configuration read back with a TOML reader, and
// its upload smoke test run by the system's sh and curl against a loopback
// webhook.
#include "internal/endpoint/rapid7/rapid7.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::rapid7 {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;
using packtest::At;

class Rapid7PackTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    box_.emplace(TempDir() / "box");
    box_->Record("curl");
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
    testutil::WriteFileOrDie(log_, "{\"n\":1}\n{\"n\":2}\n");
    ASSERT_TRUE(InstallPack(TempDir() / "pack", log_));
  }
  sys::RunResult Run(std::vector<std::string> env) {
    return box_->Run({(TempDir() / "pack" / "rapid7-upload-smoke-test.sh").string()}, env);
  }
  std::optional<packtest::ScriptBox> box_;
  std::string log_;
};

TEST_F(Rapid7PackTest, VectorConfigPostsNdjson) {
  auto doc = toml::Decode(testutil::ReadFileOrDie(TempDir() / "pack" / "vector.toml"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "include", "0"}).text(), log_);
  const json::Value& sink = At(*doc, {"sinks", "rapid7_custom_logs"});
  EXPECT_EQ(At(sink, {"type"}).text(), "http");
  EXPECT_EQ(At(sink, {"uri"}).text(), "${RAPID7_WEBHOOK_URL}");
  EXPECT_EQ(At(sink, {"request", "headers", "Content-Type"}).text(), "application/x-ndjson");
  EXPECT_EQ(At(sink, {"framing", "method"}).text(), "newline_delimited");
  EXPECT_EQ(At(sink, {"batch", "max_events"}).text(), "500");
}

TEST_F(Rapid7PackTest, PostsTheWholeLogWithoutShowingTheURL) {
  packtest::Intake hook;
  const std::string url = hook.URL("/v1/noformat/secret-token-123");
  sys::RunResult r = Run({"RAPID7_WEBHOOK_URL=" + url});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  const auto requests = hook.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/noformat/secret-token-123");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].body, "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(r.output.find("secret-token"), std::string::npos) << r.output;
  for (const auto& call : box_->Calls("curl")) {
    for (const std::string& a : call) EXPECT_EQ(a.find("secret-token"), std::string::npos) << a;
  }
  EXPECT_TRUE(fs::is_empty(box_->Tmp()));

  hook.Answer(401, "{}");
  r = Run({"RAPID7_WEBHOOK_URL=" + url});
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_NE(r.output.find("status: 401"), std::string::npos) << r.output;
}

TEST_F(Rapid7PackTest, MissingRequirementsExitTwo) {
  sys::RunResult r = Run({});
  EXPECT_EQ(r.ExitCode(), 2);
  EXPECT_EQ(r.error_output,
            "RAPID7_WEBHOOK_URL is required. Use the Custom Logs webhook URL from Rapid7 "
            "InsightIDR.\n");
  r = Run({"RAPID7_WEBHOOK_URL=http://127.0.0.1:9/x", "WISPEN_LOG=/nonexistent/runtime.jsonl"});
  EXPECT_EQ(r.ExitCode(), 2);
  EXPECT_EQ(r.error_output, "Wispen runtime log is not readable: /nonexistent/runtime.jsonl\n");
  EXPECT_TRUE(box_->Calls("curl").empty());
}

}  // namespace
}  // namespace wispen::endpoint::rapid7
