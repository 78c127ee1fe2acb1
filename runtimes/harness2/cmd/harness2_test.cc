#include "runtimes/harness2/cmd/harness2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/harness2/store/collect.h"
#include "internal/runtimelog/config/config.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kRollout =
    "{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n"
    "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":100,\"cached_input_tokens\":10,"
    "\"output_tokens\":50,\"reasoning_output_tokens\":5}}\n"
    "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":180,\"cached_input_tokens\":30,"
    "\"output_tokens\":90,\"reasoning_output_tokens\":5}}\n"
    "{\"type\":\"item.completed\",\"item\":{\"id\":\"c1\",\"type\":\"command_execution\","
    "\"command\":\"ls\",\"aggregated_output\":\"a.py\",\"exit_code\":0,\"status\":\"completed\"}}\n"
    "{\"type\":\"item.completed\",\"item\":{\"id\":\"f1\",\"type\":\"file_change\",\"changes\":"
    "[{\"path\":\"a.py\",\"kind\":\"add\"},3,{\"path\":\"b.md\",\"kind\":\"delete\"}]}}\n";

class EndpointHarness2Test : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("HARNESS2_RUNS_DIR", std::nullopt);
    runs_ = TempDir() / "R";
    traj_ = runs_ / "jb" / "suite" / "task7" / "model_traj" / "final" / "out_attempt3_x.jsonl";
    Put(kRollout, 1760000000);
    state_ = TempDir() / "S.json";
    log_ = TempDir() / "L.jsonl";
  }
  void Put(const std::string& body, int64_t mtime_s) {
    testutil::WriteFileOrDie(traj_, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, traj_.c_str(), times, 0), 0);
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "harness2"});
    return root->Execute(args);
  }
  std::vector<morvellanobserve::Event> Logged() {
    std::vector<morvellanobserve::Event> out;
    if (!fs::exists(log_)) return out;
    std::string data = testutil::ReadFileOrDie(log_);
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      auto ev = morvellanobserve::UnmarshalEvent(std::string_view(data).substr(at, nl - at));
      EXPECT_TRUE(ev);
      if (ev) out.push_back(*ev);
      at = nl + 1;
    }
    return out;
  }

  fs::path runs_, traj_, state_, log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(EndpointHarness2Test, SyncWritesRemembersAndResumes) {
  ASSERT_TRUE(Run({"sync", "--runs-dir", runs_.string(), "--state", state_.string(),
                   "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(), "Harness² sync: 1 rollouts, 1 changed, 6 events, 0 errors\n");
  auto events = Logged();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].event.action, "session.started");
  EXPECT_EQ(events[0].message, "Harness² codex rollout started");
  EXPECT_EQ(events[0].timestamp, "2025-10-09T08:53:20.000000000Z");
  const json::Value& h2 = events[5].raw.at("harness2");
  EXPECT_EQ(h2.Find("task_id")->text(), "suite/task7");
  EXPECT_EQ(h2.Find("attempt")->AsInt64(), 3);
  EXPECT_EQ(events[5].file->operation, "delete");
  auto state = json::Parse(testutil::ReadFileOrDie(state_));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Find("roots")->items().size(), 1u);
  EXPECT_EQ(state->Find("roots")->items()[0].text(), runs_.string());

  // Without --runs-dir the remembered directory is still read; nothing new.
  ASSERT_TRUE(Run({"sync", "--state", state_.string(), "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(), "Harness² sync: 1 rollouts, 0 changed, 0 events, 0 errors\n");
  ASSERT_TRUE(Run({"sync", "--state", state_.string(), "--log-path", log_.string(), "--json"}));
  auto summary = json::Parse(out_.str());
  ASSERT_TRUE(summary);
  std::vector<std::string> keys;
  for (const auto& m : summary->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"roots", "trajectories", "files_changed",
                                            "events_emitted", "errors", "malformed_lines",
                                            "partial_files", "events_retained",
                                            "events_rotated_out", "retention_limited"}));
  EXPECT_EQ(Logged().size(), 6u);

  // Status: collected, then pending once the file grows.
  ASSERT_TRUE(Run({"status", "--state", state_.string()}));
  EXPECT_EQ(out_.str(), "Harness² rollouts: 1 in " + (Home() / "harness2" / "runs").string() +
                            ", " + runs_.string() + "\n  collected codex       6 events  jb " +
                            "suite/task7 final  " + traj_.string() + "\n");
  Put(kRollout + "{\"type\":\"item.completed\",\"item\":{\"id\":\"a\",\"type\":"
                 "\"agent_message\",\"text\":\"more\"}}\n{\"type\":",
      1760000100);
  ASSERT_TRUE(Run({"status", "--state", state_.string(), "--json"}));
  auto status = json::Parse(out_.str());
  ASSERT_TRUE(status);
  keys.clear();
  for (const auto& m : status->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"roots", "present", "state_path", "rollouts"}));
  const json::Value& row = status->Find("rollouts")->items()[0];
  keys.clear();
  for (const auto& m : row.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "executor", "benchmark", "task_id", "label",
                                            "session_id", "updated_at", "size_bytes", "events",
                                            "collected"}));
  EXPECT_FALSE(row.Find("collected")->AsBool());
  EXPECT_EQ(row.Find("updated_at")->text(), "2025-10-09T08:55:00Z");

  ASSERT_TRUE(Run({"sync", "--state", state_.string(), "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(),
            "Harness² sync: 1 rollouts, 1 changed, 1 events, 0 errors\n"
            "  1 rollout(s) still being written; the rest is read on the next sweep\n");
}

TEST_F(EndpointHarness2Test, PrintReadsRememberedRootsAndWritesNothing) {
  ASSERT_TRUE(Run({"sync", "--runs-dir", runs_.string(), "--state", state_.string(),
                   "--log-path", log_.string()}));
  const std::string saved = testutil::ReadFileOrDie(state_);
  fs::remove(log_);
  testutil::Override sanitize{sessionsync::SanitizeForPrint,
                              [](morvellanobserve::Event&) -> Status { return {}; }};
  ASSERT_TRUE(Run({"sync", "--print", "--watch", "--state", state_.string()}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 6);
  EXPECT_EQ(out_.str().find("Harness² sync:"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(state_), saved);
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(EndpointHarness2Test, NothingFoundAndRefusals) {
  const std::string empty = (TempDir() / "empty").string();
  fs::create_directories(empty);
  ASSERT_TRUE(Run({"sync", "--runs-dir", empty, "--state", state_.string(), "--log-path",
                   log_.string()}));
  EXPECT_EQ(out_.str(), "Harness² sync: 0 rollouts, 0 changed, 0 events, 0 errors\n  no rollouts "
                        "found in " +
                            empty + "; name a checkout's runs directory with --runs-dir\n");
  ASSERT_TRUE(Run({"status", "--runs-dir", "/nope", "--state", state_.string()}));
  EXPECT_EQ(out_.str(),
            "Harness² rollouts: none (no runs directory at /nope); name one with --runs-dir\n");
  ASSERT_TRUE(Run({"status", "--runs-dir", empty, "--state", state_.string()}));
  EXPECT_EQ(out_.str(), "Harness² rollouts: 0 in " + empty + "\n");

  // --runs-dir repeats and never splits at commas.
  const fs::path comma = TempDir() / "a,b";
  fs::create_directories(comma);
  ASSERT_TRUE(Run({"status", "--runs-dir", comma.string(), "--runs-dir", empty, "--json"}));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Find("roots")->items().size(), 2u);
  EXPECT_EQ(report->Find("roots")->items()[0].text(), comma.string());

  auto refused = Run({"sync", "--rotate-bytes", "10485759"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            cmd::testsupport::kRotateBytesTooSmall);
  testutil::WriteFileOrDie(state_, "{");
  auto bad = Run({"status", "--state", state_.string()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("read Harness² collector state " +
                                                state_.string() + ": "));
}

TEST_F(EndpointHarness2Test, StatePathsAndWatch) {
  EXPECT_EQ(resolveHarness2StatePath("", false),
            (runtimelog::config::SystemLogPath().parent_path() / "harness2-state.json").string());
  EXPECT_EQ(resolveHarness2StatePath(" ", true),
            (UserBaseDir() / "state" / "harness2.json").string());
  EXPECT_EQ(resolveHarness2StatePath("/x/s.json", false), "/x/s.json");

  testsupport::RecordedWatchWaits watch(1);
  const auto& waits = watch.waits;
  ASSERT_TRUE(Run({"sync", "--watch", "--interval", "1s", "--runs-dir", runs_.string(),
                   "--state", state_.string(), "--log-path", log_.string()}));
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  EXPECT_EQ(Logged().size(), 6u);
}

}  // namespace
}  // namespace wispen::cmd
