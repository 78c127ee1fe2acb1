// Test support for the collector commands' tests (`wispen endpoint NAME
// ...`), included by test sources only: a fixture that runs the command tree
// with its output captured and the runtime log's appends recorded instead of
// made, one whose commands write a real runtime log, and the checks that
// several groups share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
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

// The events of `data`, one JSON event a line; a line that is not one fails
// the test, naming the line.
inline std::vector<morvellanobserve::Event> EventLines(const std::string& data) {
  std::vector<morvellanobserve::Event> out;
  size_t at = 0;
  while (at < data.size()) {
    const size_t nl = data.find('\n', at);
    auto ev = morvellanobserve::UnmarshalEvent(std::string_view(data).substr(at, nl - at));
    EXPECT_TRUE(ev) << data.substr(at, nl - at);
    if (ev) out.push_back(*ev);
    at = nl + 1;
  }
  return out;
}

// While one lives, a watch loop's waits are recorded in `waits` instead of
// slept, and the loop ends at the `passes`-th.
class RecordedWatchWaits {
 public:
  explicit RecordedWatchWaits(size_t passes) : passes_(passes) {}
  std::vector<std::chrono::nanoseconds> waits;

 private:
  size_t passes_;
  testutil::Override<std::function<bool(std::chrono::nanoseconds)>> sleep_{
      watchSleep, [this](std::chrono::nanoseconds d) {
        waits.push_back(d);
        return waits.size() < passes_;
      }};
};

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
  // RunEndpoint with the group as the first of `args`.
  Status RunGroup(std::vector<std::string> args) {
    std::string group = args.front();
    args.erase(args.begin());
    return RunEndpoint(group, std::move(args));
  }

  cli::StringWriter out_;
  cli::StringWriter err_;
  std::vector<std::string> written_;
  std::string log_path_;
};

// A fixture whose commands write a real runtime log at log_ (in the test's
// temporary folder): Put writes a session file with a given modification
// time, Run runs `wispen endpoint ARGS...` with its output in out_ and err_,
// and Logged reads back the events the log holds.
class SessionLogCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "L.jsonl";
  }
  void Put(const std::filesystem::path& p, const std::string& body, int64_t mtime_s) {
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  std::vector<morvellanobserve::Event> Logged() {
    std::vector<morvellanobserve::Event> out;
    if (!std::filesystem::exists(log_)) return out;
    return EventLines(testutil::ReadFileOrDie(log_));
  }
  std::filesystem::path log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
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

// A group whose sync reads one runtime's own session store, as the store
// scaffolding check sees it: its name and alias, the title of its reports,
// the report of a pass that found 2 sessions and of one that found none, its
// cursor file in the user state folder and in system mode, and the options
// that point it at a store of the test's.
struct StoreSyncGroup {
  std::string name, alias, title, two, zero, user_file, system_file;
  std::vector<std::string> store;
};

// The scaffolding of such a group's sync, its pass replaced by one that
// records into `probe` and reports 2 sessions: the --rotate-bytes floor
// (the alias accepted), the cursor file in each mode (`user_base`'s state
// folder, the system file), a print pass even with --watch, and a held sweep
// lock (at `lock_path`) seen by a watch.
inline void ExpectStoreSyncScaffolding(const std::function<Status(std::vector<std::string>)>& run,
                                       const cli::StringWriter& out, const cli::StringWriter& err,
                                       const StoreSyncGroup& g,
                                       const std::filesystem::path& user_base,
                                       const std::filesystem::path& lock_path,
                                       SyncPassProbe& probe) {
  SCOPED_TRACE(g.name);
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  auto with_store = [&](std::vector<std::string> args) {
    args.insert(args.end(), g.store.begin(), g.store.end());
    return run(args);
  };
  probe.passes = 0;
  for (const char* bad : {"10485759", "-1"}) {
    auto refused = with_store({g.name, "sync", "--rotate-bytes", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "--rotate-bytes must be at least 10485760, the size every Wispen writer rotates "
              "the runtime log at");
  }
  EXPECT_EQ(probe.passes, 0);
  for (const char* good : {"0", "10485760"}) {
    ASSERT_TRUE(with_store({g.alias, "sync", "--rotate-bytes", good, "extra"}));
    EXPECT_EQ(out.str(), g.two);
  }
  EXPECT_EQ(probe.state_path, (user_base / "state" / g.user_file).string());
  ASSERT_TRUE(with_store({g.name, "sync", "--user=false", "--state", "   ", "--log-path",
                          (lock_path.parent_path() / "elsewhere.jsonl").string()}));
  EXPECT_EQ(probe.state_path, g.system_file);
  EXPECT_FALSE(probe.user_mode);
  ASSERT_TRUE(with_store({g.name, "sync", "--state", " x"}));
  EXPECT_EQ(probe.state_path, " x");

  probe.passes = 0;
  int sleeps = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds dur) {
                             ++sleeps;
                             EXPECT_EQ(dur, std::chrono::seconds(5));
                             return false;
                           }};
  ASSERT_TRUE(with_store({g.name, "sync", "--print", "--watch"}));
  EXPECT_EQ(probe.passes, 1);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(probe.state_path, "");

  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  probe.passes = 0;
  ASSERT_TRUE(with_store({g.name, "sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(probe.passes, 0);
  EXPECT_EQ(err.str(), g.title +
                           " sync error: another session sync is already running; its cursors "
                           "carry over to the next run\n");
  EXPECT_EQ(out.str(), g.zero);
  held->Release();
}

// A replacement pass that reports 2 sessions into `probe`, for
// ExpectStoreSyncScaffolding.
template <class Options, class Summary>
std::function<sessionsync::Collected<Summary>(const Options&)> StoreProbePass(
    SyncPassProbe& probe) {
  return [&probe](const Options& o) {
    ++probe.passes;
    probe.state_path = o.StatePath;
    probe.user_mode = o.UserMode;
    sessionsync::Collected<Summary> got;
    got.summary.sessions = 2;
    return got;
  };
}

// A group whose sync reads one runtime's session files, as the session
// scaffolding check sees it: its name, the title of its reports, its cursor
// file in the user state folder and beside the system runtime log, the
// option that names its store and the status line over a missing store.
struct SessionSyncGroup {
  std::string name, title, user_file, system_file, store_flag, none_line;
};

// The scaffolding of such a group's sync, its pass replaced by one that
// records into `probe` and reports 2 sessions (StoreProbePass): the
// --rotate-bytes floor, the cursor file in each mode, a print pass even with
// --watch, a held sweep lock (at `lock_path`) seen by a watch, and the
// status over the store at `missing`, which does not exist.
inline void ExpectSessionSyncScaffolding(
    const std::function<Status(std::vector<std::string>)>& run, const cli::StringWriter& out,
    const cli::StringWriter& err, const SessionSyncGroup& g, const std::string& missing,
    const std::filesystem::path& user_base, const std::filesystem::path& lock_path,
    SyncPassProbe& probe) {
  SCOPED_TRACE(g.name);
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  const std::filesystem::path system_dir = runtimelog::writer::DefaultPath(false).parent_path();
  probe.passes = 0;
  for (const char* bad : {"1048576", "-1"}) {
    auto refused = run({g.name, "sync", "--rotate-bytes", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), kRotateBytesTooSmall);
  }
  EXPECT_EQ(probe.passes, 0);
  ASSERT_TRUE(run({g.name, "sync", "--rotate-bytes", "0", "extra"}));
  EXPECT_EQ(out.str(), g.title + " sync: 2 sessions, 0 changed, 0 events, 0 errors\n");
  EXPECT_EQ(probe.state_path, (user_base / "state" / g.user_file).string());
  EXPECT_TRUE(probe.user_mode);

  ASSERT_TRUE(run({g.name, "sync", "--user=false", "--state", "  "}));
  EXPECT_EQ(probe.state_path, (system_dir / g.system_file).string());
  EXPECT_FALSE(probe.user_mode);
  ASSERT_TRUE(run({g.name, "sync", "--state", " x.json"}));
  EXPECT_EQ(probe.state_path, " x.json");

  probe.passes = 0;
  int sleeps = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds d) {
                             ++sleeps;
                             EXPECT_EQ(d, std::chrono::seconds(5));
                             return false;
                           }};
  ASSERT_TRUE(run({g.name, "sync", "--print", "--watch", "--json"}));
  EXPECT_EQ(probe.passes, 1);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(probe.state_path, "");

  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  probe.passes = 0;
  ASSERT_TRUE(run({g.name, "sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(probe.passes, 0);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(err.str(), g.title +
                           " sync error: another session sync is already running; its cursors "
                           "carry over to the next run\n");
  EXPECT_EQ(out.str(), g.title + " sync: 0 sessions, 0 changed, 0 events, 0 errors\n");
  held->Release();

  ASSERT_TRUE(run({g.name, "status", g.store_flag, missing}));
  EXPECT_EQ(out.str(), g.none_line);
}

// The scaffolding of a session group's sync with the option that names its
// store (`g.store_flag`, handed over as typed into the option `store` of its
// pass), checked with the group's pass `collect` replaced by one that reports
// 2 sessions: the --rotate-bytes floor, the cursor file in each mode (the
// system file beside the system log whatever --log-path says, which points
// into `temp_dir`), --system, a print pass even with --watch, and a held
// sweep lock (at `lock_path`): a watch reports the error and zeros, a
// one-shot sync announces its wait and runs once the lock is released.
template <class Options, class Summary>
void ExpectSessionStoreSync(
    const std::function<Status(std::vector<std::string>)>& run, const cli::StringWriter& out,
    const cli::StringWriter& err, const SessionSyncGroup& g,
    std::function<sessionsync::Collected<Summary>(const Options&)>& collect,
    std::string Options::*store, const std::filesystem::path& temp_dir,
    const std::filesystem::path& user_base, const std::filesystem::path& lock_path) {
  SCOPED_TRACE(g.name);
  int passes = 0;
  Options seen;
  testutil::Override pass{collect, [&](const Options& o) {
                            ++passes;
                            seen = o;
                            sessionsync::Collected<Summary> got;
                            got.summary.sessions = 2;
                            return got;
                          }};
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  const std::filesystem::path system_dir = runtimelog::writer::DefaultPath(false).parent_path();
  const std::string zero = g.title + " sync: 0 sessions, 0 changed, 0 events, 0 errors\n";
  const std::string two = g.title + " sync: 2 sessions, 0 changed, 0 events, 0 errors\n";
  for (const char* bad : {"10485759", "-1"}) {
    auto refused = run({g.name, "sync", "--rotate-bytes", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), kRotateBytesTooSmall);
  }
  EXPECT_EQ(passes, 0);
  for (const char* good : {"0", "10485760"}) {
    ASSERT_TRUE(run({g.name, "sync", "--rotate-bytes", good, "extra", "args"}));
    EXPECT_EQ(out.str(), two);
  }
  EXPECT_EQ(seen.StatePath, (user_base / "state" / g.user_file).string());
  // The store flag is handed over as typed.
  ASSERT_TRUE(run({g.name, "sync", g.store_flag, " d "}));
  EXPECT_EQ(seen.*store, " d ");

  // --user=false alone is system mode, and the system cursor file sits
  // beside the system log whatever --log-path says; blanks are no --state.
  ASSERT_TRUE(run({g.name, "sync", "--user=false", "--state", "  ", "--log-path",
                   (temp_dir / "elsewhere.jsonl").string()}));
  EXPECT_EQ(seen.StatePath, (system_dir / g.system_file).string());
  EXPECT_FALSE(seen.UserMode);
  ASSERT_TRUE(run({g.name, "sync", "--system"}));
  EXPECT_EQ(seen.StatePath, (system_dir / g.system_file).string());
  ASSERT_TRUE(run({g.name, "sync", "--state", " x.json"}));
  EXPECT_EQ(seen.StatePath, " x.json");

  // Print: one pass even with --watch, no cursor file, no report.
  passes = 0;
  int sleeps = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds d) {
                             ++sleeps;
                             EXPECT_EQ(d, std::chrono::seconds(5));
                             return false;
                           }};
  ASSERT_TRUE(run({g.name, "sync", "--print", "--watch", "--json"}));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(seen.StatePath, "");

  // A held sweep lock: a watch pass reports the error and zeros and the
  // loop ends successfully; a one-shot sync waits for the lock.
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  passes = 0;
  ASSERT_TRUE(run({g.name, "sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(err.str(), g.title +
                           " sync error: another session sync is already running; its cursors "
                           "carry over to the next run\n");
  EXPECT_EQ(out.str(), zero);
  {
    testutil::Override wait{syncLockWait, std::chrono::milliseconds(30)};
    auto busy = run({g.name, "sync"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(out.str(), "");
    // The wait is announced before it starts.
    EXPECT_TRUE(err.str().starts_with(
        "Waiting for another session sync to finish (it holds the session sync lock)...\n"))
        << err.str();
  }
  // Released while a one-shot sync waits: it then runs.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->Release();
  });
  auto waited = run({g.name, "sync"});
  release.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(err.str(),
            "Waiting for another session sync to finish (it holds the session sync lock)...\n");
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(out.str(), two);
}

// The session sweep's row named `name` reads the cursor file its command
// resolves, in each mode.
inline void ExpectSweepRowState(std::string_view name,
                                const std::function<std::string(const std::string&, bool)>& resolve) {
  bool found = false;
  for (const sessionsweep::Runner& row : sessionsweep::EndpointBackfillRunners()) {
    if (row.Name != name) continue;
    found = true;
    for (bool user_mode : {true, false}) {
      EXPECT_EQ(row.State(user_mode), std::vector<std::string>{resolve("", user_mode)})
          << name << " " << user_mode;
    }
  }
  EXPECT_TRUE(found) << name;
}

// The help of a store group (found under `wispen endpoint` by `alias`, named
// `name`): its short texts, a silent sync and a status with --user and
// without --watch.
inline void ExpectStoreGroupHelp(const char* name, const char* alias, const char* group,
                                 const char* sync, const char* status) {
  auto root = std::make_unique<cli::Command>("wispen", "test root");
  root->AddCommand(NewEndpointCommand());
  cli::Command* endpoint = root->FindChild("endpoint");
  ASSERT_NE(endpoint, nullptr);
  cli::Command* g = endpoint->FindChild(alias);
  ASSERT_NE(g, nullptr) << alias;
  EXPECT_EQ(g->Name(), name);
  EXPECT_EQ(g->short_help, group);
  EXPECT_EQ(g->FindChild("sync")->short_help, sync);
  EXPECT_EQ(g->FindChild("status")->short_help, status);
  EXPECT_TRUE(g->FindChild("sync")->silence_usage);
  EXPECT_NE(g->FindChild("status")->LookupFlag("user"), nullptr);
  EXPECT_EQ(g->FindChild("status")->LookupFlag("watch"), nullptr);
}

// A status whose cursor file does not decode fails with the collector's
// display name `name`, and writes nothing.
inline void ExpectUndecodableCursorFails(const std::function<Status(std::vector<std::string>)>& run,
                                         std::vector<std::string> args, const std::string& name,
                                         const std::filesystem::path& bad) {
  testutil::WriteFileOrDie(bad, "{");
  args.insert(args.end(), {"--state", bad.string()});
  auto failed = run(args);
  ASSERT_FALSE(failed) << name;
  EXPECT_EQ(failed.error().Message().rfind("read " + name + " collector state " + bad.string() +
                                               ": ",
                                           0),
            0u)
      << failed.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(bad), "{");
}

}  // namespace wispen::cmd::testsupport
