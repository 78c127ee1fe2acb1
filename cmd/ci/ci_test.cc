#include "cmd/ci/ci.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/root.h"
#include "internal/ci/ci_test_support.h"
#include "internal/ci/session.h"
#include "lib/json/value.h"
#include "lib/sys/spawn.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeCollector =
    std::string(WISPEN_BINARY_DIR) + "/testbin/fake-otelcol/wispen-otelcol";

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Read access into a parsed document; a missing member reads as null.
class J {
 public:
  explicit J(const json::Value& v) : v_(&v) {}
  J operator[](std::string_view key) const {
    const json::Value* m = v_->is_object() ? v_->Find(key) : nullptr;
    return J(m ? *m : Null());
  }
  J operator[](size_t i) const {
    return J(v_->is_array() && i < v_->items().size() ? v_->items()[i] : Null());
  }
  std::string AsString() const { return v_->is_string() ? v_->text() : ""; }
  int64_t AsInt() const { return v_->AsInt64().value_or(-999); }
  std::vector<J> AsArray() const {
    std::vector<J> out;
    if (v_->is_array()) {
      for (const auto& item : v_->items()) out.emplace_back(item);
    }
    return out;
  }

 private:
  static const json::Value& Null() {
    static const json::Value null;
    return null;
  }
  const json::Value* v_;
};

class CICommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v :
         {"CI", "GITHUB_ACTIONS", "GITHUB_RUN_ID", "GITHUB_RUN_ATTEMPT", "GITHUB_JOB",
          "GITHUB_REPOSITORY", "RUNNER_TEMP", "GITHUB_ENV", "WISPEN_CI_S3_BUCKET",
          "WISPEN_CI_S3_PREFIX", "WISPEN_CI_SPLUNK_HEC_TOKEN", "WISPEN_CI_SPLUNK_HEC_ENDPOINT",
          "AWS_ACCESS_KEY_ID", "FAKE_OTELCOL_APPEND", "FAKE_OTELCOL_ENV_OUT",
          "OTEL_RESOURCE_ATTRIBUTES", "RUNNER_TRACKING_ID"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("TMPDIR", TempDir().string());
    // Only the shims and the few programs the wrapped commands use.
    bin_ = TempDir() / "bin";
    fs::create_directories(bin_);
    for (const char* tool : {"sh", "true", "env", "sleep"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool);
    }
    SetEnv("PATH", bin_.string());
    SetEnv("SHIM_LOG", (TempDir() / "shim.log").string());
    base_ = (TempDir() / "b").string();
    std::tie(grpc_, http_) = ci::testing::FreePorts();
    ASSERT_GT(grpc_, 0);
  }

  void AwsShim() {
    testutil::WriteFileOrDie(bin_ / "aws",
                             "#!/bin/bash\n"
                             "printf 'aws' >> \"$SHIM_LOG\"\n"
                             "printf ' [%s]' \"$@\" >> \"$SHIM_LOG\"\n"
                             "echo \" key=${AWS_ACCESS_KEY_ID-unset}\" >> \"$SHIM_LOG\"\n");
    fs::permissions(bin_ / "aws", fs::perms::owner_all);
  }

  std::vector<std::string> Session(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--collector",      kFakeCollector,
                                     "--base-dir",       base_,
                                     "--otlp-grpc-port", std::to_string(grpc_),
                                     "--otlp-http-port", std::to_string(http_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs `wispen ci ARGS`; the exit routine only records its status.
  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    exit_code_.reset();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewCICommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "ci");
    const auto start = std::chrono::steady_clock::now();
    testutil::Override now{sys::Now, [start] {
                             return std::chrono::system_clock::time_point(
                                        std::chrono::seconds(1767225600)) +
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::steady_clock::now() - start);
                           }};
    testutil::Override exit{exitProcess, [this](int code) { exit_code_ = code; }};
    return root->Execute(args);
  }

  // Standard output without the fake collector's own line.
  std::string Report() const {
    std::string text = out_.str(), kept;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string line = text.substr(at, end - at);
      if (line.rfind("fake collector listening", 0) != 0) kept += line;
      at = end;
    }
    return kept;
  }

  std::string ShimLog() {
    std::error_code ec;
    return fs::exists(TempDir() / "shim.log", ec) ? testutil::ReadFileOrDie(TempDir() / "shim.log")
                                                  : "";
  }

  const std::string kEvent = ci::testing::EventLine("claude", "2026-01-01T01:00:00Z");
  fs::path bin_;
  std::string base_;
  int64_t grpc_ = 0, http_ = 0;
  cli::StringWriter out_, err_;
  std::optional<int> exit_code_;
};

TEST_F(CICommandTest, ExecValidatesWhatTheCollectorWrote) {
  SetEnv("FAKE_OTELCOL_APPEND", kEvent);
  auto args = Session({"--", "true"});
  args.insert(args.begin(), "exec");
  auto st = Run(args);
  ASSERT_TRUE(st) << st.error().Message() << err_.str();
  EXPECT_FALSE(exit_code_);
  const std::string log = base_ + "/runtime.jsonl";
  EXPECT_EQ(Report(),
            "Wispen CI validation: ok\n"
            "Runtime log: " + log + "\n"
            "runtime_log_exists: ok target=" + log + "\n"
            "runtime_log_parseable: ok target=" + log + "\n"
            "event_count: ok target=" + log + " (observed 1 events)\n"
            "harness_events: ok target=claude (required harness events observed)\n"
            "Wispen CI artifacts: log=" + log + " config=" + base_ + "/otelcol.yaml\n");
  EXPECT_TRUE(Contains(testutil::ReadFileOrDie(base_ + "/otelcol.yaml"),
                       fmt::format("endpoint: 127.0.0.1:{}", http_ + 8815)));
  // No collector is left listening, and the artifacts are kept by default.
  EXPECT_TRUE(endpoint::collector::PortAvailable(grpc_));
  EXPECT_TRUE(endpoint::collector::PortAvailable(http_));
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(CICommandTest, ExecEnvironmentForwardAndUpload) {
  SetEnv("FAKE_OTELCOL_APPEND", kEvent);
  SetEnv("FAKE_OTELCOL_ENV_OUT", (TempDir() / "collector.env").string());
  SetEnv("WISPEN_CI_SPLUNK_HEC_TOKEN", "hec-secret-1");
  SetEnv("WISPEN_CI_SPLUNK_HEC_ENDPOINT", "https://hec.invalid:8088");
  SetEnv("AWS_ACCESS_KEY_ID", "AKIA-test");
  SetEnv("WISPEN_CI_S3_BUCKET", "bk");
  SetEnv("WISPEN_CI_S3_PREFIX", "//agent-traces//ci/../x/");
  SetEnv("GITHUB_ACTIONS", "true");
  SetEnv("GITHUB_RUN_ID", "9123");
  SetEnv("GITHUB_RUN_ATTEMPT", "2");
  SetEnv("GITHUB_JOB", "build");
  SetEnv("GITHUB_REPOSITORY", "acme/app");
  AwsShim();
  const std::string dump = (TempDir() / "child.env").string();
  auto args = Session({"--harness", "claude,codex", "--forward", "splunk", "--upload", "s3",
                       "--json", "--", "sh", "-c", "env > " + dump});
  args.insert(args.begin(), "exec");
  auto st = Run(args);
  ASSERT_TRUE(st) << st.error().Message() << err_.str();

  std::string child = testutil::ReadFileOrDie(dump);
  EXPECT_TRUE(Contains(child, fmt::format("OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:{}\n", grpc_)));
  EXPECT_TRUE(Contains(child, "CLAUDE_CODE_ENABLE_TELEMETRY=1\n"));
  EXPECT_TRUE(Contains(child, "WISPEN_CI_BASE_DIR=" + base_ + "\n"));
  EXPECT_TRUE(Contains(child, "CODEX_HOME=" + base_ + "/codex-home\n"));
  EXPECT_FALSE(Contains(child, "hec-secret-1"));
  EXPECT_FALSE(Contains(child, "AKIA-test"));
  EXPECT_EQ(testutil::ReadFileOrDie(base_ + "/codex-home/config.toml"),
            fmt::format("[otel]\nenvironment = \"ci\"\nlog_user_prompt = true\n\n"
                        "[otel.exporter.\"otlp-grpc\"]\nendpoint = \"http://127.0.0.1:{}\"\n",
                        grpc_));
  EXPECT_TRUE(Contains(testutil::ReadFileOrDie(TempDir() / "collector.env"),
                       "WISPEN_CI_SPLUNK_HEC_TOKEN=hec-secret-1\n"));
  std::string yaml = testutil::ReadFileOrDie(base_ + "/otelcol.yaml");
  EXPECT_TRUE(Contains(yaml, "${env:WISPEN_CI_SPLUNK_HEC_TOKEN}"));
  EXPECT_FALSE(Contains(yaml, "hec-secret-1"));

  auto result = json::Parse(Report());
  ASSERT_TRUE(result) << out_.str();
  const std::string id = std::string(J(*result)["session"]["upload_session"].AsString());
  const std::string uri =
      "s3://bk/agent-traces/ci/x/acme/app/9123/2/build/" + id + "/runtime.jsonl";
  EXPECT_EQ(ShimLog(), "aws [s3] [cp] [" + base_ + "/runtime.jsonl] [" + uri + "] key=AKIA-test\n");
  EXPECT_EQ(J(*result)["uploads"][0]["status"].AsString(), "ok");
  EXPECT_EQ(J(*result)["artifact_message"].AsString(),
            "Wispen CI artifacts: log=" + base_ + "/runtime.jsonl config=" + base_ +
                "/otelcol.yaml uploads=" + uri);
  EXPECT_EQ(J(*result)["child_exit_code"].AsInt(), 0);
}

TEST_F(CICommandTest, ExecExitsWithTheProgramsStatus) {
  auto args = Session({"--", "sh", "-c", "exit 3"});
  args.insert(args.begin(), "exec");
  auto st = Run(args);
  ASSERT_FALSE(st);
  EXPECT_EQ(exit_code_, 3);
  EXPECT_EQ(err_.str(), "Wispen CI telemetry validation failed\n");
  EXPECT_EQ(Report(), "");  // a failed finish prints no validation text without --json

  // Validation failures only warn with --require-telemetry=false; a failed
  // run with --keep-artifacts=false keeps the artifacts.
  args = Session({"--require-telemetry=false", "--keep-artifacts=false", "--", "true"});
  args.insert(args.begin(), "exec");
  st = Run(args);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(exit_code_);
  EXPECT_EQ(err_.str(),
            "Warning: Wispen CI telemetry validation failed (continuing because "
            "--require-telemetry=false)\n");
  EXPECT_TRUE(fs::exists(base_ + "/otelcol.yaml"));

  // Nothing runs when the wrapped program cannot start: the error ends it.
  args = Session({"--", "no-such-program"});
  args.insert(args.begin(), "exec");
  st = Run(args);
  ASSERT_FALSE(st);
  EXPECT_FALSE(exit_code_);
  EXPECT_TRUE(Contains(err_.str(), "Error: "));
  EXPECT_FALSE(Contains(Report(), "Wispen CI validation"));
  EXPECT_TRUE(endpoint::collector::PortAvailable(grpc_));
}

TEST_F(CICommandTest, ExecCleansUpTheDefaultFolderOnlyWhenAsked) {
  SetEnv("FAKE_OTELCOL_APPEND", kEvent);
  SetEnv("RUNNER_TEMP", (TempDir() / "runner").string());
  auto st = Run({"exec", "--collector", kFakeCollector, "--otlp-grpc-port",
                 std::to_string(grpc_), "--otlp-http-port", std::to_string(http_),
                 "--keep-artifacts=false", "--", "true"});
  ASSERT_TRUE(st) << st.error().Message() << err_.str();
  EXPECT_TRUE(Contains(out_.str(), "\nWispen CI artifacts cleaned\n"));
  EXPECT_FALSE(fs::exists(TempDir() / "runner" / "wispen"));
}

TEST_F(CICommandTest, Refusals) {
  SetEnv("WISPEN_CI_SPLUNK_HEC_ENDPOINT", "https://hec.invalid");
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--forward", "elk"}, "unsupported --forward \"elk\"; supported values are splunk and falcon"},
      {{"--forward", "splunk"},
       "--forward splunk requires a token; set WISPEN_CI_SPLUNK_HEC_TOKEN in the environment "
       "(tokens are not accepted as flags)"},
      {{"--harness", "gemini"},
       "unsupported CI harness \"gemini\"; supported values are claude and codex"},
      {{"--harness", " , "}, "at least one CI harness is required"},
      {{"--upload", "s3"}, "--upload s3 requires a bucket; set WISPEN_CI_S3_BUCKET"},
      {{"--upload", "ftp"}, "unsupported --upload \"ftp\"; supported values are s3 and gcs"},
  };
  for (const auto& c : cases) {
    auto args = Session(c.flags);
    args.insert(args.begin(), "exec");
    args.insert(args.end(), {"--", "true"});
    auto st = Run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(err_.str(), "Error: " + c.error + "\n");
    EXPECT_EQ(out_.str(), "");
  }

  // An upload with no aws tool fails after validation.
  SetEnv("FAKE_OTELCOL_APPEND", kEvent);
  SetEnv("WISPEN_CI_S3_BUCKET", "bk");
  auto args = Session({"--upload", "s3", "--", "true"});
  args.insert(args.begin(), "exec");
  auto st = Run(args);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Wispen CI upload failed: --upload s3 requires the aws CLI in PATH");
  EXPECT_TRUE(Contains(err_.str(), "Wispen CI upload failed: --upload s3 requires the aws CLI in PATH\n"));
}

TEST_F(CICommandTest, Validate) {
  const fs::path dir = TempDir() / "v";
  testutil::WriteFileOrDie(dir / "ok.jsonl", kEvent + "\n" + ci::testing::EventLine("codex", "2026-01-01T01:00:00Z") + "\n");
  testutil::WriteFileOrDie(dir / "bad.jsonl", kEvent + "\n" + kEvent + "\nnot json\n");
  testutil::WriteFileOrDie(dir / "empty.jsonl", "");
  struct Case {
    std::vector<std::string> flags;
    bool ok;
    std::string last_line;
  } cases[] = {
      {{"--log-path", (dir / "missing.jsonl").string()}, false,
       "runtime_log_exists: fail target=" + (dir / "missing.jsonl").string() + " (stat " +
           (dir / "missing.jsonl").string() + ": No such file or directory)"},
      {{"--log-path", dir.string()}, false,
       "runtime_log_exists: fail target=" + dir.string() + " (runtime log path is a directory)"},
      {{"--log-path", (dir / "bad.jsonl").string()}, false,
       "runtime_log_parseable: fail target=" + (dir / "bad.jsonl").string() + " (line 3: "},
      {{"--log-path", (dir / "empty.jsonl").string()}, false,
       "event_count: fail target=claude (observed 0 events, want at least 1)"},
      {{"--log-path", (dir / "ok.jsonl").string(), "--harness", "codex"}, true,
       "harness_events: ok target=codex (required harness events observed)"},
      {{"--log-path", (dir / "ok.jsonl").string(), "--harness", "", "--min-events", "3"}, false,
       "event_count: fail target=" + (dir / "ok.jsonl").string() +
           " (observed 2 events, want at least 3)"},
  };
  for (const auto& c : cases) {
    auto args = c.flags;
    args.insert(args.begin(), "validate");
    auto st = Run(args);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << out_.str();
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "Wispen CI telemetry validation failed");
    }
    std::string text = out_.str();
    text.pop_back();
    std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(last.substr(0, c.last_line.size()), c.last_line);
  }

  auto st = Run({"validate", "--json", "--log-path", (dir / "empty.jsonl").string()});
  ASSERT_FALSE(st);
  auto v = json::Parse(out_.str());
  ASSERT_TRUE(v) << out_.str();
  EXPECT_EQ(out_.str().back(), '\n');
  EXPECT_EQ(J(*v)["status"].AsString(), "fail");
  EXPECT_EQ(J(*v)["event_count"].AsInt(), 0);
  EXPECT_EQ(J(*v)["generated_at"].AsString(), "2026-01-01T00:00:00Z");
  std::vector<std::string> names;
  for (const auto& stage : J(*v)["stages"].AsArray()) names.emplace_back(stage["name"].AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"runtime_log_exists", "runtime_log_parseable",
                                             "event_count"}));
  EXPECT_EQ(J(*v)["stages"][2]["evidence"].AsString(), "events=0");
  EXPECT_EQ(J(*v)["stages"][2]["severity"].AsString(), "high");
}

TEST_F(CICommandTest, StartAndFinish) {
  SetEnv("FAKE_OTELCOL_APPEND", kEvent);
  SetEnv("RUNNER_TEMP", (TempDir() / "runner").string());
  const std::string env_file = (TempDir() / "github_env").string();
  SetEnv("GITHUB_ENV", env_file);
  auto args = Session();
  args.insert(args.begin(), "start");
  auto st = Run(args);
  ASSERT_TRUE(st) << st.error().Message() << err_.str();
  const std::string state = (TempDir() / "runner" / "wispen" / "session.json").string();
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto saved = json::Parse(testutil::ReadFileOrDie(state));
  ASSERT_TRUE(saved);
  const int64_t pid = J(*saved)["collector_pid"].AsInt();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(J(*saved)["harness"].AsString(), "claude,codex");
  std::string exported = testutil::ReadFileOrDie(env_file);
  EXPECT_TRUE(Contains(exported, "WISPEN_CI_STATE_PATH=" + state + "\n"));
  EXPECT_TRUE(Contains(exported, "CODEX_HOME=" + base_ + "/codex-home\n"));
  ASSERT_EQ(::stat(env_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(Contains(out_.str(), "Wispen CI session started: log=" + base_ +
                                       "/runtime.jsonl config=" + base_ + "/otelcol.yaml state=" +
                                       state + "\n"));
  EXPECT_TRUE(Contains(out_.str(), "\nWISPEN_CI_LOG_PATH=" + base_ + "/runtime.jsonl\n"));
  EXPECT_FALSE(endpoint::collector::PortAvailable(grpc_));  // still running

  // A missing state file fails before anything is stopped.
  st = Run({"finish", "--state-path", (TempDir() / "missing.json").string()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(err_.str(), "Error: "));
  EXPECT_TRUE(Contains(err_.str(), "missing.json"));
  EXPECT_FALSE(endpoint::collector::PortAvailable(grpc_));

  AwsShim();
  SetEnv("WISPEN_CI_S3_BUCKET", "bk");
  st = Run({"finish", "--upload", "s3"});
  ASSERT_TRUE(st) << st.error().Message() << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(Contains(out_.str(), "Wispen CI validation: ok\n"));
  EXPECT_TRUE(Contains(out_.str(),
                       "harness_events: ok target=claude,codex (required harness events observed "
                       "for at least one configured harness)\n"));
  EXPECT_TRUE(Contains(out_.str(), " uploads=s3://bk/ci/"));
  EXPECT_TRUE(Contains(ShimLog(), "aws [s3] [cp] [" + base_ + "/runtime.jsonl] [s3://bk/ci/"));
  EXPECT_TRUE(endpoint::collector::PortAvailable(grpc_));
  EXPECT_TRUE(endpoint::collector::PortAvailable(http_));
}

TEST_F(CICommandTest, FinishLeavesAnotherProcessAlone) {
  sys::SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto other = sys::Spawn(o);
  ASSERT_TRUE(other) << other.error().Message();
  const std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, kEvent + "\n");
  const std::string state = (TempDir() / "planted.json").string();
  testutil::WriteFileOrDie(
      state, fmt::format(R"({{"base_dir":"{}","log_path":"{}","config_path":"{}/otelcol.yaml",)"
                         R"("harness":"claude","started_at":"2026-01-01T00:00:00Z",)"
                         R"("upload_session":"1-00000000","collector_pid":{}}})",
                         TempDir().string(), log, TempDir().string(), *other));
  auto st = Run({"finish", "--state-path", state});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err_.str(), fmt::format("Warning: collector stop: collector process {} is not this "
                                    "session's collector\n",
                                    *other));
  EXPECT_EQ(::kill(*other, 0), 0);
  ::kill(*other, SIGKILL);
  ASSERT_TRUE(sys::WaitPid(*other));
}

TEST_F(CICommandTest, EnvironmentFileBlocks) {
  const std::string file = (TempDir() / "env").string();
  std::vector<std::string> randoms = {std::string(8, '\0'), std::string(8, '\x11')};
  size_t next = 0;
  testutil::Override random{ciRandomBytes, [&](size_t n) -> Result<std::string> {
                              EXPECT_EQ(n, 8u);
                              return randoms[std::min(next++, randoms.size() - 1)];
                            }};
  // The first delimiter occurs in the value, so a second one is drawn.
  const std::string value = "a\nWISPEN_CI_ENV\nWISPEN_CI_ENV_0000000000000000\nEVIL=1";
  ASSERT_TRUE(writeGitHubEnv(file, {{"MULTI", value}, {"ONE", "1"}, {"  ", "skipped"}}));
  EXPECT_EQ(testutil::ReadFileOrDie(file),
            "MULTI<<WISPEN_CI_ENV_1111111111111111\n" + value +
                "\nWISPEN_CI_ENV_1111111111111111\nONE=1\n");
  // Nothing to write: no file is created.
  ASSERT_TRUE(writeGitHubEnv("", {{"A", "1"}}));
  ASSERT_TRUE(writeGitHubEnv((TempDir() / "none").string(), {}));
  EXPECT_FALSE(fs::exists(TempDir() / "none"));
}

}  // namespace
}  // namespace wispen::cmd
