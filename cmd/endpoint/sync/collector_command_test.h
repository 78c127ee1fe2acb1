// Test support for the collector commands' tests (`wispen endpoint NAME
// ...`), included by test sources only: a fixture that runs the command tree
// with its output captured and the runtime log's appends recorded instead of
// made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "lib/cli/cli.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::cmd::testsupport {

// The error of a sync given a --rotate-bytes below the size every writer
// rotates the runtime log at.
inline constexpr std::string_view kRotateBytesTooSmall =
    "--rotate-bytes must be at least 10485760, the size every Wispen writer rotates the runtime "
    "log at";

class CollectorCommandTest : public testutil::TempHomeTest {
 protected:
  // Runs `wispen endpoint GROUP ARGS...` on a fresh command tree: standard
  // output into out_, standard error into err_ (both cleared first), the
  // action of each event a pass appends into written_ and the log path of
  // the last append into log_path_; nothing reaches a log.
  Status RunEndpoint(std::string_view group, std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", std::string(group)});
    testutil::Override append{
        sessionsync::AppendEvent,
        [&](const morvellanobserve::Event& e, const sessionsync::AppendOptions& o) -> Status {
          written_.push_back(e.event.action);
          log_path_ = o.path;
          return {};
        }};
    return root->Execute(args);
  }

  cli::StringWriter out_;
  cli::StringWriter err_;
  std::vector<std::string> written_;
  std::string log_path_;
};

// What the scaffolding check reads of a group's collection pass, which the
// test replaces with one that reports 2 traces and records here: how many
// passes ran, the cursor file and mode of the last one; `fail` makes a pass
// fail with "pass failed".
struct SyncPassProbe {
  int passes = 0;
  bool fail = false;
  std::string state_path;
  bool user_mode = true;
};

// The scaffolding every collector group's sync shares, checked on `group`
// (`wispen endpoint GROUP sync ...` run by `run`, its output in `out` and
// `err`): the --rotate-bytes floor, the cursor file in each mode
// (`user_file` in the user state folder under `user_base`, `system_file`
// beside the system runtime log), a print pass, a failing pass and a held
// sweep lock (at `lock_path`).
inline void ExpectSyncScaffolding(const std::function<Status(std::vector<std::string>)>& run,
                                  const cli::StringWriter& out, const cli::StringWriter& err,
                                  const std::string& group, const std::string& user_file,
                                  const std::string& system_file,
                                  const std::filesystem::path& user_base,
                                  const std::filesystem::path& lock_path, SyncPassProbe& probe) {
  SCOPED_TRACE(group);
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  const std::filesystem::path system_dir = runtimelog::writer::DefaultPath(false).parent_path();
  probe.passes = 0;
  for (const char* bad : {"1048576", "-1"}) {
    auto refused = run({group, "sync", "--rotate-bytes", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), kRotateBytesTooSmall);
  }
  EXPECT_EQ(probe.passes, 0);
  ASSERT_TRUE(run({group, "sync", "--rotate-bytes", "0", "extra", "args"}));
  EXPECT_EQ(out.str(), group + " sync: 2 traces, 0 changed, 0 events, 0 errors\n");
  EXPECT_EQ(probe.state_path, (user_base / "state" / user_file).string());

  // --user=false alone is system mode; a --state of blanks is no --state.
  ASSERT_TRUE(run({group, "sync", "--user=false", "--state", "  "}));
  EXPECT_EQ(probe.state_path, (system_dir / system_file).string());
  EXPECT_EQ(probe.user_mode, false);
  ASSERT_TRUE(run({group, "sync", "--state", " x.json"}));
  EXPECT_EQ(probe.state_path, " x.json");

  // Print: one pass even with --watch, no cursor file, no report.
  probe.passes = 0;
  int sleeps = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds) {
                             ++sleeps;
                             return false;
                           }};
  ASSERT_TRUE(run({group, "sync", "--print", "--watch", "--json"}));
  EXPECT_EQ(probe.passes, 1);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(probe.state_path, "");

  // A pass error comes after the report.
  probe.fail = true;
  auto failed = run({group, "sync"});
  probe.fail = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pass failed");
  EXPECT_EQ(out.str(), group + " sync: 2 traces, 0 changed, 0 events, 0 errors\n");

  // A held sweep lock: the one-shot sync waits, then fails without a
  // report; a watch pass reports the error and zeros.
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  probe.passes = 0;
  {
    testutil::Override wait{syncLockWait, std::chrono::milliseconds(30)};
    auto busy = run({group, "sync"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Message(),
              "another session sync is already running; its cursors carry over to the next run");
    EXPECT_EQ(out.str(), "");
  }
  ASSERT_TRUE(run({group, "sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(probe.passes, 0);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(err.str(), group +
                           " sync error: another session sync is already running; its cursors "
                           "carry over to the next run\n");
  EXPECT_EQ(out.str(), group + " sync: 0 traces, 0 changed, 0 events, 0 errors\n");
  held->Release();
}

// A replacement collection pass that reports 2 traces into `probe`, for
// ExpectSyncScaffolding.
template <class Options, class Summary>
std::function<sessionsync::Collected<Summary>(const Options&)> ProbePass(SyncPassProbe& probe) {
  return [&probe](const Options& o) {
    ++probe.passes;
    probe.state_path = o.StatePath;
    probe.user_mode = o.UserMode;
    sessionsync::Collected<Summary> got;
    got.summary.traces = 2;
    if (probe.fail) got.error = Error("pass failed");
    return got;
  };
}

}  // namespace wispen::cmd::testsupport
