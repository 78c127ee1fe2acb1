#include "internal/ci/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/ci/ci_test_support.h"
#include "lib/sys/spawn.h"
#include "lib/testutil/testutil.h"

namespace wispen::ci {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CollectorProcessTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"CI", "GITHUB_ACTIONS", "RUNNER_TEMP", "WISPEN_CI_SPLUNK_HEC_TOKEN",
                          "AWS_ACCESS_KEY_ID", "GOOGLE_APPLICATION_CREDENTIALS",
                          "FAKE_OTELCOL_APPEND", "FAKE_OTELCOL_HEALTH"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("TMPDIR", TempDir().string());
  }

  Session Provisioned() {
    auto [grpc, http] = testing::FreePorts();
    ProvisionOptions o;
    o.BaseDir = (TempDir() / "b").string();
    o.Collector = WISPEN_FAKE_OTELCOL;
    o.GRPCPort = grpc;
    o.HTTPPort = http;
    auto s = Provision(o);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Session{};
  }

  static bool Alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
};

TEST_F(CollectorProcessTest, StopLetsTheCollectorFlush) {
  const std::string line = testing::EventLine("claude", "2026-01-01T01:00:00Z");
  SetEnv("FAKE_OTELCOL_APPEND", line);
  Session s = Provisioned();
  cli::StringWriter out, err;
  ASSERT_TRUE(Start(&s, context::Context::Background(), &out, &err));
  ASSERT_GT(s.CollectorPID, 0);
  EXPECT_TRUE(Alive(s.CollectorPID));
  auto ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
  ASSERT_TRUE(Stop(&s, ctx));
  EXPECT_EQ(testutil::ReadFileOrDie(s.LogPath), line + "\n");
  EXPECT_FALSE(Alive(s.CollectorPID));
  EXPECT_NE(out.str().find("fake collector listening"), std::string::npos);
  // Stopping again sends nothing to a reaped process id.
  EXPECT_TRUE(Stop(&s, ctx));
}

TEST_F(CollectorProcessTest, ReadinessFailureStopsTheCollector) {
  SetEnv("FAKE_OTELCOL_HEALTH", "disabled");
  testutil::Override quick{readyTimeout, std::chrono::milliseconds(600)};
  Session s = Provisioned();
  cli::StringWriter out, err;
  auto st = Start(&s, context::Context::Background(), &out, &err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("Collector health check on 127.0.0.1:{} is not ready",
                        s.Config->collector.health_port));
  EXPECT_FALSE(Alive(s.CollectorPID));

  // A context already done starts nothing.
  Session fresh = Provisioned();
  auto done = context::Context::WithCancel(context::Context::Background());
  done.Cancel();
  EXPECT_FALSE(Start(&fresh, done, &out, &err));
  EXPECT_EQ(fresh.CollectorPID, 0);
  EXPECT_EQ(Start(nullptr, done, &out, &err).error().Message(), "ci session is nil");
}

TEST_F(CollectorProcessTest, StopDetachedChecksTheProcess) {
  Session s;
  s.ConfigPath = (TempDir() / "otelcol.yaml").string();
  auto ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
  EXPECT_TRUE(StopDetached(&s, ctx));  // no collector_pid: nothing to do

  // A process that is not this session's collector is left alone.
  sys::SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto other = sys::Spawn(o);
  ASSERT_TRUE(other) << other.error().Message();
  s.CollectorPID = *other;
  auto refused = StopDetached(&s, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("collector process {} is not this session's collector", *other));
  EXPECT_TRUE(Alive(*other));
  ::kill(*other, SIGKILL);
  ASSERT_TRUE(sys::WaitPid(*other));

  // The session's own detached collector is stopped and flushes first.
  const std::string line = testing::EventLine("codex", "2026-01-01T01:00:00Z");
  SetEnv("FAKE_OTELCOL_APPEND", line);
  Session own = Provisioned();
  cli::StringWriter out, err;
  auto started = StartDetached(&own, context::Context::Background(),
                               (TempDir() / "state.json").string(), &out, &err);
  ASSERT_TRUE(started) << started.error().Message();
  auto loaded = LoadState((TempDir() / "state.json").string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->CollectorPID, own.CollectorPID);
  ASSERT_TRUE(StopDetached(&*loaded, ctx));
  EXPECT_EQ(testutil::ReadFileOrDie(own.LogPath), line + "\n");
  EXPECT_EQ(started->ArtifactMessage,
            fmt::format("Wispen CI session started: log={} config={} state={}", own.LogPath,
                        own.ConfigPath, (TempDir() / "state.json").string()));
}

TEST_F(CollectorProcessTest, RunChildEnvironmentAndExitCodes) {
  Session s;
  s.BaseDir = (TempDir() / "b").string();
  s.ConfigPath = s.BaseDir + "/otelcol.yaml";
  s.LogPath = s.BaseDir + "/runtime.jsonl";
  s.GRPCEndpoint = "http://127.0.0.1:4317";
  s.Harness = "claude";
  s.WorkDir = TempDir().string();
  SetEnv("WISPEN_CI_SPLUNK_HEC_TOKEN", "hec-secret");
  SetEnv("AWS_ACCESS_KEY_ID", "AKIA-test");
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", "/creds.json");
  const std::string dump = (TempDir() / "env.txt").string();
  cli::StringWriter out, err;
  auto ctx = context::Context::Background();
  auto run = [&] {
    return RunChild(&s, ctx, {"sh", "-c", "pwd; env > " + dump + "; echo oops >&2; exit 3"}, &out,
                    &err);
  };

  auto code = run();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out.str(), TempDir().string() + "\n");
  EXPECT_EQ(err.str(), "oops\n");
  std::string env = testutil::ReadFileOrDie(dump);
  EXPECT_EQ(env.find("hec-secret"), std::string::npos);
  EXPECT_NE(env.find("AWS_ACCESS_KEY_ID=AKIA-test"), std::string::npos);
  EXPECT_NE(env.find("OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4317"), std::string::npos);
  EXPECT_NE(env.find("WISPEN_CI_STATE_PATH=" + DefaultStatePath()), std::string::npos);

  s.Uploads = {{"s3", "bk", "k", "s3://bk/k"}};
  ASSERT_TRUE(run());
  env = testutil::ReadFileOrDie(dump);
  EXPECT_EQ(env.find("AWS_ACCESS_KEY_ID"), std::string::npos);
  EXPECT_EQ(env.find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos);

  auto missing = RunChild(&s, ctx, {"no-such-program-here"}, &out, &err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(RunChild(&s, ctx, {}, &out, &err).error().Message(),
            "child command is required after --");

  // Cancellation kills the child.
  auto cancel = context::Context::WithTimeout(ctx, 200ms);
  auto killed = RunChild(&s, cancel, {"sleep", "30"}, &out, &err);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, -1);
}

TEST(CIStopErrors, ExpectedStopErrors) {
  EXPECT_TRUE(isExpectedStopError({}));
  EXPECT_TRUE(isExpectedStopError(Error("exit status 1")));
  EXPECT_TRUE(isExpectedStopError(Error("signal: terminated")));
  EXPECT_TRUE(isExpectedStopError(Error("signal: killed")));
  EXPECT_FALSE(isExpectedStopError(Error("wait 12: No child processes")));
  EXPECT_EQ(stripEnv({"A=1", "B=2", "C", "B=3"}, {"B", "C"}), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(stripEnv({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
}

}  // namespace
}  // namespace wispen::ci
