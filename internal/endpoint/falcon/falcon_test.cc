// The Falcon pack as written, its Vector configuration read back with a TOML
// reader, and its smoke test run with the system's sh and curl against a
// loopback HEC intake.
#include "internal/endpoint/falcon/falcon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/sys/spawn.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::falcon {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;

uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FalconPackTest : public testutil::TempHomeTest {};

TEST_F(FalconPackTest, DefaultFolderHoldsTheFourFiles) {
  ASSERT_TRUE(InstallPack("", ""));
  const fs::path dir = "wispen-falcon-pack";
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"README.md", 0644},
      {"falcon-hec-smoke-test.sh", 0755},
      {"sample-event.jsonl", 0644},
      {"vector.toml", 0644}};
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, want.size());
  for (const auto& [name, mode] : want) EXPECT_EQ(ModeOf(dir / name), mode) << name;
  // The default log is the system runtime log.
  const std::string toml = testutil::ReadFileOrDie(dir / "vector.toml");
  EXPECT_NE(toml.find(runtimelog::config::SystemLogPath().string()), std::string::npos);
}

TEST_F(FalconPackTest, VectorConfigReadsBack) {
  const std::string log = "C:\\Logs\\a \"b\"\\runtime.jsonl";
  auto text = ConfigSnippet(log);
  ASSERT_TRUE(text) << text.error().Message();
  auto doc = toml::Decode(*text);
  ASSERT_TRUE(doc) << doc.error().Message();
  const json::Value& source = packtest::At(*doc, {"sources", "wispen_runtime"});
  EXPECT_EQ(packtest::At(source, {"type"}).text(), "file");
  ASSERT_EQ(packtest::At(source, {"include"}).size(), 1u);
  EXPECT_EQ(packtest::At(source, {"include", "0"}).text(), log);
  EXPECT_EQ(packtest::At(source, {"read_from"}).text(), "${WISPEN_VECTOR_READ_FROM:-end}");
  const json::Value& transform = packtest::At(*doc, {"transforms", "wispen_json"});
  EXPECT_EQ(packtest::At(transform, {"inputs", "0"}).text(), "wispen_runtime");
  EXPECT_NE(packtest::At(transform, {"source"}).text().find("parse_json!(.message)"), std::string::npos);
  const json::Value& sink = packtest::At(*doc, {"sinks", "falcon_hec"});
  EXPECT_EQ(packtest::At(sink, {"type"}).text(), "http");
  EXPECT_EQ(packtest::At(sink, {"uri"}).text(), "${WISPEN_FALCON_HEC_ENDPOINT}");
  EXPECT_EQ(packtest::At(sink, {"inputs", "0"}).text(), "wispen_json");
  EXPECT_EQ(packtest::At(sink, {"encoding", "codec"}).text(), "json");
  EXPECT_EQ(packtest::At(sink, {"framing", "method"}).text(), "newline_delimited");
  EXPECT_EQ(packtest::At(sink, {"batch", "max_events"}).text(), "500");
  EXPECT_EQ(packtest::At(sink, {"batch", "timeout_secs"}).text(), "5");
  EXPECT_EQ(packtest::At(sink, {"request", "retry_attempts"}).text(), "10");
  EXPECT_EQ(packtest::At(sink, {"request", "retry_initial_backoff_secs"}).text(), "1");
  EXPECT_EQ(packtest::At(sink, {"request", "retry_max_duration_secs"}).text(), "300");
  EXPECT_EQ(packtest::At(sink, {"request", "headers", "Authorization"}).text(),
            "Bearer ${WISPEN_FALCON_HEC_TOKEN}");
  EXPECT_EQ(packtest::At(sink, {"request", "headers", "Content-Type"}).text(), "text/plain; charset=utf-8");
}

class FalconScriptTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    box_.emplace(TempDir() / "box");
    box_->Record("curl");
    log_ = TempDir() / "logs" / "runtime.jsonl";
    testutil::WriteFileOrDie(log_, "{}\n");
    ASSERT_TRUE(InstallPack(TempDir() / "pack", log_.string()));
    script_ = (TempDir() / "pack" / "falcon-hec-smoke-test.sh").string();
  }
  sys::RunResult Run(std::vector<std::string> env) const { return box_->Run({script_}, env); }

  std::optional<packtest::ScriptBox> box_;
  fs::path log_;
  std::string script_;
};

TEST_F(FalconScriptTest, PostsOnePayloadWithTheToken) {
  packtest::Intake hec;
  const std::string token = "tok-\"quoted\\secret\"";
  sys::RunResult r = Run({"WISPEN_FALCON_HEC_ENDPOINT=" + hec.URL("/services/collector"),
                          "WISPEN_FALCON_HEC_TOKEN=" + token});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_TRUE(r.output.starts_with("Falcon HEC status: 200\n")) << r.output;
  EXPECT_NE(r.output.find("Success"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("secret"), std::string::npos);
  EXPECT_EQ(r.error_output.find("secret"), std::string::npos);

  const auto requests = hec.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const packtest::Request& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/services/collector");
  EXPECT_EQ(q.Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(q.Header("Content-Type"), "text/plain; charset=utf-8");
  auto payload = json::Parse(q.body);
  ASSERT_TRUE(payload) << q.body;
  EXPECT_EQ(packtest::At(*payload, {"time"}).text(), std::to_string(packtest::kFixedUnixTime));
  EXPECT_EQ(packtest::At(*payload, {"source"}).text(), "wispen-endpoint-agent");
  EXPECT_EQ(packtest::At(*payload, {"sourcetype"}).text(), "json");
  const json::Value& event = packtest::At(*payload, {"event"});
  EXPECT_EQ(packtest::At(event, {"timestamp"}).text(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(packtest::At(event, {"@timestamp"}).text(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(packtest::At(event, {"vendor"}).text(), "wispen");
  EXPECT_EQ(packtest::At(event, {"product"}).text(), "endpoint-agent");
  EXPECT_EQ(packtest::At(event, {"schema_version"}).text(), "1.0");
  EXPECT_EQ(packtest::At(event, {"event", "kind"}).text(), "agent_runtime");
  EXPECT_EQ(packtest::At(event, {"event", "action"}).text(), "telemetry.enabled");
  EXPECT_EQ(packtest::At(event, {"event", "category"}).text(), "telemetry");
  EXPECT_EQ(packtest::At(event, {"severity"}).text(), "info");
  EXPECT_EQ(packtest::At(event, {"destination", "type"}).text(), "falcon");
  EXPECT_EQ(packtest::At(event, {"destination", "mode"}).text(), "crowdstrike_hec");
  EXPECT_EQ(packtest::At(event, {"destination", "status"}).text(), "configured");
  EXPECT_EQ(packtest::At(event, {"message"}).text(), "Wispen endpoint Falcon smoke-test event");

  // The token never stood on curl's command line, and nothing is left behind.
  const auto calls = box_->Calls("curl");
  ASSERT_EQ(calls.size(), 1u);
  for (const std::string& a : calls[0]) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
  EXPECT_TRUE(fs::is_empty(box_->Tmp()));
}

TEST_F(FalconScriptTest, SourceOverridesAndAMissingLogOnlyWarn) {
  packtest::Intake hec;
  sys::RunResult r = Run({"WISPEN_FALCON_HEC_ENDPOINT=" + hec.URL(), "WISPEN_FALCON_HEC_TOKEN=t",
                          "WISPEN_FALCON_SOURCE=my \"src\"", "WISPEN_FALCON_SOURCETYPE=st",
                          "WISPEN_LOG=" + (TempDir() / "none.jsonl").string()});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_EQ(r.error_output, "warning: Wispen runtime log does not exist yet: " +
                                (TempDir() / "none.jsonl").string() + "\n");
  const auto requests = hec.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto payload = json::Parse(requests[0].body);
  ASSERT_TRUE(payload) << requests[0].body;
  EXPECT_EQ(packtest::At(*payload, {"source"}).text(), "my \"src\"");
  EXPECT_EQ(packtest::At(*payload, {"sourcetype"}).text(), "st");
}

TEST_F(FalconScriptTest, FailuresExitOne) {
  packtest::Intake hec;
  hec.Answer(500, "{\"text\":\"broken\"}");
  sys::RunResult r =
      Run({"WISPEN_FALCON_HEC_ENDPOINT=" + hec.URL(), "WISPEN_FALCON_HEC_TOKEN=t"});
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_TRUE(r.output.starts_with("Falcon HEC status: 500\n")) << r.output;
  EXPECT_NE(r.error_output.find("Falcon HEC smoke test failed"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(box_->Tmp()));

  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"WISPEN_FALCON_HEC_TOKEN=t"}, "WISPEN_FALCON_HEC_ENDPOINT is required\n"},
      {{"WISPEN_FALCON_HEC_ENDPOINT=", "WISPEN_FALCON_HEC_TOKEN=t"},
       "WISPEN_FALCON_HEC_ENDPOINT is required\n"},
      {{"WISPEN_FALCON_HEC_ENDPOINT=" + hec.URL()}, "WISPEN_FALCON_HEC_TOKEN is required\n"},
  };
  for (const Case& c : cases) {
    sys::RunResult m = Run(c.env);
    EXPECT_EQ(m.ExitCode(), 1) << c.message;
    EXPECT_EQ(m.error_output, c.message);
  }
  EXPECT_EQ(hec.Requests().size(), 1u);
}

TEST_F(FalconScriptTest, AnInterruptRemovesTheTemporaryFiles) {
  packtest::Intake hec;
  hec.Hold();
  auto pid = box_->Start({script_}, {"WISPEN_FALCON_HEC_ENDPOINT=" + hec.URL(),
                                     "WISPEN_FALCON_HEC_TOKEN=t"});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(hec.WaitForRequests(1));
  EXPECT_FALSE(fs::is_empty(box_->Tmp()));  // the payload waits in its folder
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  hec.Release();
  auto status = sys::WaitPid(*pid);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_TRUE(fs::is_empty(box_->Tmp()));
}

}  // namespace
}  // namespace wispen::endpoint::falcon
