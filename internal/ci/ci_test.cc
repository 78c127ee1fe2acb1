#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/ci/ci_test_support.h"
#include "internal/ci/harness.h"
#include "internal/ci/session.h"
#include "internal/ci/upload.h"
#include "internal/ci/validate.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::ci {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::RunInfo;

std::string Event(std::string_view harness, std::string_view ts) {
  return testing::EventLine(harness, ts);
}

class CITest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"CI", "GITHUB_ACTIONS", "RUNNER_TEMP", "GITHUB_ENV",
                          "OTEL_RESOURCE_ATTRIBUTES", "OTEL_METRIC_EXPORT_INTERVAL",
                          "OTEL_EXPORTER_OTLP_HEADERS", "WISPEN_CI_S3_BUCKET",
                          "WISPEN_CI_S3_PREFIX", "WISPEN_CI_GCS_BUCKET", "WISPEN_CI_GCS_PREFIX",
                          "WISPEN_CI_SPLUNK_HEC_TOKEN", "WISPEN_CI_SPLUNK_HEC_ENDPOINT",
                          "OTEL_LOG_RAW_API_BODIES"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("TMPDIR", TempDir().string());
  }
};

TEST_F(CITest, NormalizeHarnesses) {
  struct Case {
    std::string list;
    std::string want;  // names joined, or the error
  } cases[] = {
      {"Claude_Code, codex_cli ,claude", "claude,codex"},
      {"", "claude"},
      {"  ", "claude"},
      {" , ", "at least one CI harness is required"},
      {"gemini", "unsupported CI harness \"gemini\"; supported values are claude and codex"},
      {"claude, Gemini ", "unsupported CI harness \" Gemini \"; supported values are claude and codex"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHarnesses(c.list, "claude");
    std::string text;
    if (got) {
      for (const auto& n : *got) text += (text.empty() ? "" : ",") + n;
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, c.want) << c.list;
  }
  // The CI runtimes in list order: the first is a run's default, all of them
  // `ci start`'s.
  EXPECT_EQ(DefaultHarness(), "claude");
  EXPECT_EQ(DefaultHarnessList(), "claude,codex");
}

TEST_F(CITest, ResourceAttributes) {
  RunInfo generic;
  generic.provider = "ci";
  generic.ephemeral = true;
  EXPECT_EQ(RunResourceAttributes(generic),
            "wispen.origin=ci,wispen.run.provider=ci,wispen.run.ephemeral=true");
  RunInfo gh;
  gh.provider = "github_actions";
  gh.workflow = "CI build";
  gh.repository = "owner/app";
  gh.branch = "  ";
  EXPECT_EQ(RunResourceAttributes(gh),
            "wispen.origin=ci,wispen.run.provider=github_actions,wispen.run.workflow=CI%20build,"
            "wispen.run.repository=owner%2Fapp");
  EXPECT_EQ(RunResourceAttributes(std::nullopt), "");

  auto env = EnvListToMap(WithCIResourceAttributes({"OTEL_RESOURCE_ATTRIBUTES= team=core "}, generic));
  EXPECT_EQ(env["OTEL_RESOURCE_ATTRIBUTES"],
            "team=core,wispen.origin=ci,wispen.run.provider=ci,wispen.run.ephemeral=true");
  // No run: the inherited value passes on trimmed, with no origin pair.
  auto cfg = BuildHarnessConfig({"OTEL_RESOURCE_ATTRIBUTES= team=core "}, "claude",
                                "http://127.0.0.1:4317", TempDir().string(), std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->env["OTEL_RESOURCE_ATTRIBUTES"], "team=core");
}

TEST_F(CITest, BuildHarnessConfig) {
  const std::string base = TempDir().string();
  auto both = BuildHarnessConfig({"OTEL_METRIC_EXPORT_INTERVAL=60000", "OTEL_BSP_SCHEDULE_DELAY=",
                                  "OTEL_EXPORTER_OTLP_HEADERS=x=y"},
                                 "claude,codex", "http://127.0.0.1:4317", base, std::nullopt);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->env["CLAUDE_CODE_ENABLE_TELEMETRY"], "1");
  EXPECT_EQ(both->env["OTEL_EXPORTER_OTLP_ENDPOINT"], "http://127.0.0.1:4317");
  EXPECT_EQ(both->env["OTEL_EXPORTER_OTLP_HEADERS"], "");
  EXPECT_EQ(both->env["OTEL_METRIC_EXPORT_INTERVAL"], "60000");
  EXPECT_EQ(both->env["OTEL_BSP_SCHEDULE_DELAY"], "1000");
  EXPECT_EQ(both->env["OTEL_BLRP_SCHEDULE_DELAY"], "1000");
  EXPECT_EQ(both->env["WISPEN_CI_BASE_DIR"], base);
  EXPECT_EQ(both->env["CODEX_HOME"], base + "/codex-home");
  EXPECT_EQ(both->paths["codex_home"], base + "/codex-home");
  EXPECT_EQ(testutil::ReadFileOrDie(base + "/codex-home/config.toml"),
            "[otel]\nenvironment = \"ci\"\nlog_user_prompt = true\n\n"
            "[otel.exporter.\"otlp-grpc\"]\nendpoint = \"http://127.0.0.1:4317\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((base + "/codex-home/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunInfo generic;
  generic.provider = "ci";
  generic.ephemeral = true;
  auto codex = BuildHarnessConfig({}, "codex", "http://127.0.0.1:4317", base, generic);
  ASSERT_TRUE(codex) << codex.error().Message();
  EXPECT_EQ(codex->env.count("CLAUDE_CODE_ENABLE_TELEMETRY"), 0u);
  EXPECT_EQ(codex->env.count("OTEL_METRIC_EXPORT_INTERVAL"), 0u);
  EXPECT_EQ(codex->env.count("CODEX_HOME"), 1u);
  EXPECT_EQ(codex->env["OTEL_RESOURCE_ATTRIBUTES"],
            "wispen.origin=ci,wispen.run.provider=ci,wispen.run.ephemeral=true");
}

TEST_F(CITest, HealthPortAndPRNumber) {
  EXPECT_EQ(HealthPort(4317, 4318), 13133);
  EXPECT_EQ(HealthPort(0, 0), 13133);
  EXPECT_EQ(HealthPort(4317, 60000), 60001);
  EXPECT_EQ(HealthPort(13133, 4318), 4319);
  EXPECT_EQ(HealthPort(65535, 65535), 65534);
  EXPECT_EQ(PRNumber("refs/pull/42/merge"), "42");
  EXPECT_EQ(PRNumber("refs/pull/42"), "");
  EXPECT_EQ(PRNumber("refs/pull/4a/merge"), "");
  EXPECT_EQ(PRNumber("refs/pull//merge"), "");
}

TEST_F(CITest, DetectRunInfo) {
  EXPECT_FALSE(detectRunInfo().has_value());
  SetEnv("GITHUB_ACTIONS", "TRUE");
  SetEnv("CI", "1");
  auto generic = detectRunInfo();
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->provider, "ci");
  EXPECT_TRUE(generic->ephemeral);
  EXPECT_EQ(generic->run_id, "");
  SetEnv("GITHUB_ACTIONS", "true");
  SetEnv("GITHUB_RUN_ID", "9123");
  SetEnv("GITHUB_EVENT_NAME", "pull_request");
  SetEnv("GITHUB_REF", "refs/pull/7/merge");
  SetEnv("GITHUB_HEAD_REF", " feature ");
  SetEnv("GITHUB_REF_NAME", "7/merge");
  auto gh = detectRunInfo();
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->provider, "github_actions");
  EXPECT_EQ(gh->run_id, "9123");
  EXPECT_EQ(gh->branch, "feature");
  EXPECT_EQ(gh->pr, "refs/pull/7/merge");
  EXPECT_EQ(gh->pr_number, "7");
}

TEST_F(CITest, ForwardDestinations) {
  auto bad = normalizeForward(" ELK");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unsupported --forward \" ELK\"; supported values are splunk and falcon");
  EXPECT_EQ(*normalizeForward(" Splunk "), "splunk");
  auto no_endpoint = resolveForwardDestinations("splunk", "");
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error().Message(),
            "--forward splunk requires an endpoint; pass --forward-endpoint or set "
            "WISPEN_CI_SPLUNK_HEC_ENDPOINT");
  auto no_token = resolveForwardDestinations("falcon", "https://hec.invalid");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().Message(),
            "--forward falcon requires a token; set WISPEN_CI_FALCON_HEC_TOKEN in the environment "
            "(tokens are not accepted as flags)");
  SetEnv("WISPEN_CI_SPLUNK_HEC_ENDPOINT", " https://env.invalid ");
  SetEnv("WISPEN_CI_SPLUNK_HEC_TOKEN", " tok ");
  auto ok = resolveForwardDestinations("splunk", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(*ok && (*ok)->splunk_hec);
  EXPECT_EQ((*ok)->splunk_hec->endpoint, "https://env.invalid");
  EXPECT_EQ((*ok)->splunk_hec->token, "tok");
  EXPECT_TRUE((*ok)->splunk_hec->enabled);
}

TEST_F(CITest, UploadKeysAndDestinations) {
  RunInfo gh;
  gh.provider = "github_actions";
  gh.repository = "acme/app";
  gh.run_id = "9123";
  gh.run_attempt = "2";
  gh.job = "build";
  const std::string id = "1765737093123456789-0a1b2c3d";
  EXPECT_EQ(UploadKey("agent-traces", gh, id, "/b/runtime.jsonl"),
            "agent-traces/acme/app/9123/2/build/" + id + "/runtime.jsonl");
  EXPECT_EQ(UploadKey("//agent-traces//ci/../x/", std::nullopt, id, "/b/runtime.jsonl"),
            "agent-traces/ci/x/ci/" + id + "/runtime.jsonl");
  EXPECT_EQ(UploadKey("..", std::nullopt, id, "/"), "ci/" + id + "/runtime.jsonl");
  RunInfo partial = gh;
  partial.run_attempt.clear();
  partial.job.clear();
  EXPECT_EQ(UploadKey("", partial, id, "/b/ci.jsonl"), "acme/app/9123/" + id + "/ci.jsonl");

  struct Case {
    std::vector<std::string> values;
    std::string want;  // providers joined, or the error
  } cases[] = {
      {{"s3", "gcs, s3"}, "s3,gcs"},
      {{" , "}, ""},
      {{"s3"}, "--upload s3 requires a bucket; set WISPEN_CI_S3_BUCKET"},
      {{"ftp"}, "unsupported --upload \"ftp\"; supported values are s3 and gcs"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetEnv("WISPEN_CI_S3_BUCKET", i == 2 ? std::nullopt : std::optional<std::string>(" bk "));
    SetEnv("WISPEN_CI_GCS_BUCKET", "gb");
    auto got = resolveUploadDestinations(cases[i].values, gh, "/b/runtime.jsonl", id);
    std::string text;
    if (got) {
      for (const auto& d : *got) text += (text.empty() ? "" : ",") + d.Provider;
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, cases[i].want);
  }
  auto both = resolveUploadDestinations({"s3,gcs"}, gh, "/b/runtime.jsonl", id);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[0].URI, "s3://bk/acme/app/9123/2/build/" + id + "/runtime.jsonl");
  EXPECT_EQ((*both)[1].URI, "gs://gb/acme/app/9123/2/build/" + id + "/runtime.jsonl");

  Session no_id;
  no_id.LogPath = "/b/runtime.jsonl";
  auto missing = ResolveUploadDestinationsForSession({"gcs"}, &no_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "ci session state has no upload_session; run wispen ci start and wispen ci finish "
            "with the same Wispen version");
  EXPECT_FALSE(ResolveUploadDestinationsForSession({"gcs"}, nullptr));

  auto up = newUploadSession(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size(), std::string("5000000000-").size() + 8);
  EXPECT_EQ(up->rfind("5000000000-", 0), 0u);
}

// `aws`, `gcloud` and `gsutil` shims that log their arguments and one
// credential variable, then exit with $SHIM_EXIT.
class UploadToolTest : public CITest {
 protected:
  void SetUp() override {
    CITest::SetUp();
    bin_ = TempDir() / "bin";
    fs::create_directories(bin_);
    SetEnv("PATH", bin_.string());
    SetEnv("SHIM_LOG", (TempDir() / "shim.log").string());
  }
  void Shim(const std::string& name) {
    testutil::WriteFileOrDie(bin_ / name,
                             "#!/bin/bash\n"
                             "printf %s \"${0##*/}\" >> \"$SHIM_LOG\"\n"
                             "printf ' [%s]' \"$@\" >> \"$SHIM_LOG\"\n"
                             "echo \" key=${AWS_ACCESS_KEY_ID-unset}\" >> \"$SHIM_LOG\"\n"
                             "echo 'tool said no'\n"
                             "exit ${SHIM_EXIT:-0}\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  std::string Log() {
    std::error_code ec;
    return fs::exists(TempDir() / "shim.log", ec) ? testutil::ReadFileOrDie(TempDir() / "shim.log")
                                                  : "";
  }
  fs::path bin_;
};

TEST_F(UploadToolTest, RunsTheToolsInOrder) {
  Session s;
  s.LogPath = "/b/runtime.jsonl";
  s.Uploads = {{"s3", "bk", "k", "s3://bk/k"}, {"gcs", "gb", "k", "gs://gb/k"}};
  auto ctx = context::Context::Background();

  // No aws: the first destination fails and the second is not tried.
  auto [none, none_err] = UploadArtifacts(s, ctx);
  ASSERT_FALSE(none_err);
  EXPECT_EQ(none_err.error().Message(), "--upload s3 requires the aws CLI in PATH");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Message, "aws CLI not found in PATH");

  Shim("aws");
  Shim("gcloud");
  Shim("gsutil");
  SetEnv("AWS_ACCESS_KEY_ID", "AKIA-test");
  auto [ok, ok_err] = UploadArtifacts(s, ctx);
  ASSERT_TRUE(ok_err) << ok_err.error().Message();
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1].Status, "ok");
  EXPECT_EQ(Log(),
            "aws [s3] [cp] [/b/runtime.jsonl] [s3://bk/k] key=AKIA-test\n"
            "gcloud [storage] [cp] [/b/runtime.jsonl] [gs://gb/k] key=AKIA-test\n");

  fs::remove(bin_ / "gcloud");
  SetEnv("SHIM_EXIT", "2");
  s.Uploads.erase(s.Uploads.begin());
  auto [failed, failed_err] = UploadArtifacts(s, ctx);
  ASSERT_FALSE(failed_err);
  EXPECT_EQ(failed_err.error().Message(), "upload gcs to gs://gb/k failed: exit status 2");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Status, "fail");
  EXPECT_EQ(failed[0].Message, "tool said no");
  EXPECT_NE(Log().find("gsutil [cp] [/b/runtime.jsonl] [gs://gb/k]"), std::string::npos);
}

TEST_F(CITest, Validate) {
  const fs::path dir = TempDir() / "logs";
  fs::create_directories(dir);
  const std::string t0 = "2026-01-01T00:00:00.000000000Z";
  const std::string t1 = "2026-01-01T01:00:00Z";
  const auto since = *sys::ParseRFC3339("2026-01-01T00:30:00Z");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    int64_t min;
    std::string harness;
    bool since;
    std::string want;  // status, count, then each stage as name:status:target:message:evidence
  } cases[] = {
      {"missing", std::nullopt, 1, "", false,
       "fail 0 runtime_log_exists:fail:@:stat @: No such file or directory:stat_failed"},
      {"empty", "", 0, "", false,
       "fail 0 runtime_log_exists:ok:@::file_exists runtime_log_parseable:ok:@::jsonl_parse_succeeded "
       "event_count:fail:@:observed 0 events, want at least 1:events=0"},
      {"third line bad", Event("claude", t1) + "\n\n{nope\n" + "{\"vendor\":\"x\"}\n", 1, "", false,
       "fail 0 runtime_log_exists:ok:@::file_exists runtime_log_parseable:fail:@:line 3: "},
      {"bad lines skipped with a start time",
       Event("claude", t0) + "\n{nope\n" + Event("claude", t1) + "\n" + Event("claude", "later") +
           "\n",
       1, "claude", true,
       "ok 1 runtime_log_exists:ok:@::file_exists runtime_log_parseable:ok:@::jsonl_parse_succeeded "
       "event_count:ok:@:observed 1 events:events=1 harness_events:ok:claude:required harness "
       "events observed:"},
      {"two harnesses", Event("claude", t1) + "\n" + Event("claude_code", t1) + "\n", 1,
       "claude,codex", false,
       "ok 2 runtime_log_exists:ok:@::file_exists runtime_log_parseable:ok:@::jsonl_parse_succeeded "
       "event_count:ok:@:observed 2 events:events=2 harness_events:ok:claude,codex:required "
       "harness events observed for at least one configured harness:"},
      {"case-sensitive other names", Event("claude", t1) + "\n", 1, "Claude", false,
       "fail 0 runtime_log_exists:ok:@::file_exists runtime_log_parseable:ok:@::jsonl_parse_succeeded "
       "event_count:fail:Claude:observed 0 events, want at least 1:events=0"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / (c.name + ".jsonl")).string();
    if (c.content) testutil::WriteFileOrDie(path, *c.content);
    auto r = Validate(path, c.min, c.harness, c.since ? since : std::chrono::system_clock::time_point{});
    std::string got = r.Status + " " + std::to_string(r.EventCount);
    for (const auto& s : r.Stages) {
      got += " " + s.Name + ":" + s.Status + ":" + s.Target + ":" + s.Message + ":" + s.Evidence;
      EXPECT_EQ(s.Severity, s.Status == "ok" ? "info" : "high");
    }
    std::string want = c.want;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, path);
    if (c.name == "third line bad") {
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
      EXPECT_NE(got.find(":malformed_lines=2"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_EQ(r.LogPath, path);
  }
  auto as_dir = Validate(dir.string(), 1, "", {});
  ASSERT_EQ(as_dir.Stages.size(), 1u);
  EXPECT_EQ(as_dir.Stages[0].Message, "runtime log path is a directory");
  EXPECT_EQ(as_dir.Stages[0].Evidence, "path_is_directory");
}

// Provisioning with the collector writer and lookup left real: the writer
// renders otelcol.yaml, the lookup takes the given executable.
class ProvisionTest : public CITest {
 protected:
  void SetUp() override {
    CITest::SetUp();
    collector_ = (TempDir() / "otelcol").string();
    testutil::WriteFileOrDie(collector_, "#!/bin/sh\nexit 0\n");
    fs::permissions(collector_, fs::perms::owner_all);
  }
  std::string collector_;
};

TEST_F(ProvisionTest, UnderRunnerTempWithSplunkForward) {
  const fs::path runner = TempDir() / "runner";
  SetEnv("RUNNER_TEMP", runner.string());
  SetEnv("WISPEN_CI_SPLUNK_HEC_TOKEN", "s3cr3t-token");
  SetEnv("WISPEN_CI_SPLUNK_HEC_ENDPOINT", "https://hec.invalid:8088");
  ProvisionOptions o;
  o.Collector = collector_;
  o.Forward = "Splunk";
  o.Harness = "claude,codex";
  o.HTTPPort = 60000;
  auto s = Provision(o);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string base = (runner / "wispen").string();
  EXPECT_EQ(s->BaseDir, base);
  EXPECT_EQ(s->LogPath, base + "/runtime.jsonl");
  EXPECT_EQ(s->ConfigPath, base + "/otelcol.yaml");
  EXPECT_EQ(s->GRPCEndpoint, "http://127.0.0.1:4317");
  EXPECT_EQ(s->HTTPEndpoint, "http://127.0.0.1:60000");
  EXPECT_EQ(s->Config->collector.health_port, 60001);
  EXPECT_EQ(s->Harness, "claude,codex");
  EXPECT_EQ(s->Forward, "splunk");
  EXPECT_EQ(s->ForwardEndpoint, "https://hec.invalid:8088");
  EXPECT_TRUE(fs::exists(base + "/runtime.jsonl"));
  EXPECT_TRUE(fs::exists(base + "/codex-home/config.toml"));
  EXPECT_EQ(DefaultStatePath(), base + "/session.json");
  std::string yaml = testutil::ReadFileOrDie(base + "/otelcol.yaml");
  EXPECT_NE(yaml.find("${env:WISPEN_CI_SPLUNK_HEC_TOKEN}"), std::string::npos);
  EXPECT_EQ(yaml.find("s3cr3t-token"), std::string::npos);

  // Saved and loaded back: 0600, no trailing newline, the start time kept.
  ASSERT_TRUE(SaveState(&*s, ""));
  const std::string state = base + "/session.json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testutil::ReadFileOrDie(state);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos);
  auto loaded = LoadState("");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->UploadSession, s->UploadSession);
  EXPECT_EQ(loaded->Paths, s->Paths);
  EXPECT_EQ(StartedAtTime(&*loaded), s->StartTime);
  EXPECT_FALSE(loaded->Config.has_value());
  EXPECT_EQ(SaveState(nullptr, state).error().Message(), "ci session is nil");
}

TEST_F(ProvisionTest, RelativeLogPathAndExistingLog) {
  fs::current_path(TempDir());
  testutil::WriteFileOrDie(TempDir() / "logs" / "ci.jsonl", "kept\n");
  ProvisionOptions o;
  o.Collector = collector_;
  o.LogPath = "logs/ci.jsonl";
  auto s = Provision(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->BaseDir, (TempDir() / "logs").string());
  EXPECT_EQ(s->LogPath, (TempDir() / "logs" / "ci.jsonl").string());
  EXPECT_EQ(testutil::ReadFileOrDie(s->LogPath), "kept\n");

  // A missing collector fails after the configuration was written.
  o.Collector = (TempDir() / "nope").string();
  o.BaseDir = (TempDir() / "other").string();
  auto missing = Provision(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("collector binary \"", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(fs::exists(TempDir() / "other" / "otelcol.yaml"));
}

TEST_F(ProvisionTest, RefusesAPlantedSharedTempFolder) {
  ProvisionOptions o;
  o.Collector = collector_;
  const fs::path shared = TempDir() / "wispen";
  fs::create_directories(TempDir() / "elsewhere");
  fs::create_directory_symlink(TempDir() / "elsewhere", shared);
  auto linked = Provision(o);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "CI base directory " + shared.string() +
                " is a symbolic link; pass --base-dir or set RUNNER_TEMP");
  EXPECT_FALSE(fs::exists(TempDir() / "elsewhere" / "otelcol.yaml"));

  // The default state file is not read through a link either.
  testutil::WriteFileOrDie(TempDir() / "elsewhere" / "session.json", "{}");
  EXPECT_FALSE(LoadState(""));
  fs::remove(shared);
  fs::create_directory(shared);
  fs::create_symlink(TempDir() / "elsewhere" / "session.json", shared / "session.json");
  EXPECT_FALSE(LoadState(""));
  EXPECT_TRUE(LoadState((shared / "session.json").string()));  // an explicit path is the user's
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a folder another account owns needs root (CI runs this as root)";
  }
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  auto foreign = Provision(o);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            "CI base directory " + shared.string() +
                " is owned by another account (uid 65534); pass --base-dir or set RUNNER_TEMP");
}

}  // namespace
}  // namespace wispen::ci
