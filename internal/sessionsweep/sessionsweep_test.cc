#include "internal/sessionsweep/sessionsweep.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/consoleuser/consoleuser.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsweep {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// 2026-12-01T00:00:00Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1796083200));

class SweepTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    tzset();
    log_ = (TempDir() / "runtime.jsonl").string();
  }
  void TearDown() override {
    TempHomeTest::TearDown();
    tzset();
  }
  // A runner that reserves `bytes` from its budget in 1 KiB steps, counting an
  // event per step, and records the window start it was given.
  Runner Fake(std::string name, int64_t bytes, bool sqlite = false,
              std::optional<Error> err = std::nullopt) {
    Runner r;
    r.Name = name;
    r.Sync = "wispen endpoint " + name + " sync";
    r.SQLite = sqlite;
    r.State = [this, name](bool) {
      return std::vector<std::string>{(TempDir() / (name + ".json")).string()};
    };
    r.Run = [this, name, bytes, err](const BackfillRun& run) {
      since_[name] = run.Since;
      ran_.push_back(name);
      RunOutcome out;
      for (int64_t used = 0; used < bytes; used += 1024) {
        if (!run.Budget->Reserve(1024)) {
          out.error = Error(runtimelog::writer::ErrBudgetExceeded);
          return out;
        }
        ++out.events;
      }
      out.error = err;
      return out;
    };
    return r;
  }
  BackfillResult Sweep(std::vector<Runner> runners,
                       const std::map<std::string, TimePoint>& floors = {},
                       bool throttle = false, bool user_mode = true) {
    testutil::Override table{EndpointBackfillRunners,
                             [runners] { return runners; }};
    return SweepEndpointBackfill(log_, user_mode, floors, throttle);
  }
  std::string Report(const BackfillResult& r, std::string_view title = "Session sync") {
    cli::StringWriter out;
    ReportSessionSweep(out, title, r);
    return out.str();
  }

  std::string log_;
  std::map<std::string, TimePoint> since_;
  std::vector<std::string> ran_;
  testutil::Override<std::function<TimePoint()>> now_{SweepNow, [] { return kNow; }};
  testutil::Override<int64_t> total_{SweepTotalBudget, int64_t{8192}};
  testutil::Override<int64_t> share_{SweepRuntimeBudget, int64_t{5120}};
};

TEST_F(SweepTest, NothingNewGivesNoRowsAndTheQuietLine) {
  auto r = Sweep({Fake("a", 0), Fake("b", 0)});
  EXPECT_TRUE(r.Runtimes.empty());
  EXPECT_EQ(r.Events, 0);
  EXPECT_EQ(r.Since, kNow - std::chrono::seconds(2592000));
  EXPECT_EQ(Report(r), "Session sync: no new agent session activity from the last 30 days.\n");
}

TEST_F(SweepTest, SharesAndTotalBudget) {
  // Share 5 KiB, total 8 KiB: a takes its whole share, b the 3 KiB left, c none.
  auto r = Sweep({Fake("a", 6144), Fake("b", 6144), Fake("c", 1024)});
  ASSERT_EQ(r.Runtimes.size(), 3u);
  EXPECT_EQ(r.Runtimes[0].Events, 5);
  EXPECT_EQ(r.Runtimes[1].Events, 3);
  EXPECT_EQ(r.Runtimes[2].Events, 0);
  for (const auto& row : r.Runtimes) {
    EXPECT_TRUE(row.Limited) << row.Name;
    EXPECT_FALSE(row.Err) << row.Name;
  }
  EXPECT_TRUE(r.Limited);
  EXPECT_EQ(r.Events, 8);
  EXPECT_EQ(r.Bytes, 8192);
  EXPECT_EQ(Report(r),
            "Session sync: 8 events from the last 30 days (a 5, b 3).\n"
            "  a: stopped at the backfill size limit; `wispen endpoint a sync` reads the rest.\n"
            "  b: stopped at the backfill size limit; `wispen endpoint b sync` reads the rest.\n"
            "  c: stopped at the backfill size limit; `wispen endpoint c sync` reads the rest.\n");
}

TEST_F(SweepTest, FloorsNarrowTheWindow) {
  TimePoint since = kNow - std::chrono::seconds(2592000);
  auto r = Sweep({Fake("a", 0), Fake("b", 0), Fake("c", 0)},
                 {{"a", since - hours(1)}, {"b", kNow - hours(5)}, {"c", kNow - hours(10)}});
  EXPECT_EQ(since_["a"], since);
  EXPECT_EQ(since_["b"], kNow - hours(5));
  EXPECT_EQ(since_["c"], kNow - hours(10));
  EXPECT_EQ(r.Floored, kNow - hours(10));
  cli::StringWriter out;
  ReportSessionSyncFloor(out, r);
  EXPECT_EQ(out.str(),
            "  Runtimes not read before the skipped backfill at 2026-11-30T14:00:00Z read only "
            "sessions active since.\n");
}

TEST_F(SweepTest, SnapshotThrottle) {
  WriteEndpointSnapshotTimes({{"recent", kNow - minutes(10)}, {"future", kNow + hours(2)}});
  auto r = Sweep({Fake("recent", 1024, true), Fake("future", 1024, true), Fake("file", 0)}, {},
                 /*throttle=*/true);
  EXPECT_EQ(ran_, (std::vector<std::string>{"future", "file"}));
  ASSERT_EQ(r.Runtimes.size(), 1u);
  auto times = ReadEndpointSnapshotTimes();
  EXPECT_EQ(times["recent"], kNow - minutes(10));
  EXPECT_EQ(times["future"], kNow);
  EXPECT_EQ(times.count("file"), 0u);
  auto raw = testutil::ReadFileOrDie(EndpointSnapshotTimesPath());
  EXPECT_EQ(raw, R"({"future":"2026-12-01T00:00:00Z","recent":"2026-11-30T23:50:00Z"})");
  // Without the flag nothing is throttled or recorded.
  ran_.clear();
  Sweep({Fake("recent", 0, true)});
  EXPECT_EQ(ran_, std::vector<std::string>{"recent"});
}

TEST_F(SweepTest, ErrorsStopsAndOnlyStopped) {
  Error stops = errors::Join({Error(runtimelog::writer::ErrBudgetExceeded),
                              errors::Wrap(Error(runtimelog::writer::ErrLocalViewFull), "append")});
  EXPECT_TRUE(OnlyStopped(stops));
  EXPECT_FALSE(OnlyStopped(errors::Join({Error(runtimelog::writer::ErrBudgetExceeded),
                                         Error(std::string("disk"))})));
  auto r = Sweep({Fake("a", 0, false, stops), Fake("b", 1024, false, Error(std::string("boom"))),
                  Fake("c", 0, false, errors::Wrap(Error(runtimelog::writer::ErrLocalViewFull), "x"))});
  ASSERT_EQ(r.Runtimes.size(), 3u);
  EXPECT_TRUE(r.Runtimes[0].Limited);
  EXPECT_TRUE(r.Runtimes[0].RetentionLimited);
  EXPECT_FALSE(r.Runtimes[0].Err);
  ASSERT_TRUE(r.Runtimes[1].Err);
  EXPECT_FALSE(r.Runtimes[1].Limited);
  EXPECT_EQ(Report(r),
            "Session sync: 1 events from the last 30 days (b 1).\n"
            "  a: stopped before log rotation would move what it wrote out of the local view; "
            "`wispen endpoint a sync` reads the rest.\n"
            "  b: boom; retry with `wispen endpoint b sync`.\n"
            "  c: stopped before log rotation would move what it wrote out of the local view; "
            "`wispen endpoint c sync` reads the rest.\n");
}

// In system mode the collectors whose sync commands keep their cursors beside
// the system runtime log name the same files the sync commands do; in user
// mode they keep the collectors' own defaults.
TEST_F(SweepTest, SystemModeCursorFilesSitBesideTheSystemLog) {
  const std::map<std::string, std::string> want = {
      {"wispen endpoint copilot sync", "copilot-state.json"},
      {"wispen endpoint dsh sync", "dsh-state.json"},
      {"wispen endpoint pi sync", "pi-state.json"},
      {"wispen endpoint fx sync", "fx-state.json"},
      {"wispen endpoint devin sync", "devin-state.json"},
      {"wispen endpoint cursor sync", "cursor-sessions-state.json"},
      {"wispen endpoint opencode sync", "opencode-sessions.json"},
      {"wispen endpoint kilo sync", "kilo-sessions.json"},
      {"wispen endpoint warp sync", "warp-state.json"},
  };
  const fs::path dir = runtimelog::writer::DefaultPath(false).parent_path();
  size_t seen = 0;
  for (const Runner& r : DefaultEndpointBackfillRunners()) {
    auto it = want.find(r.Sync);
    if (it == want.end()) continue;
    ++seen;
    const std::vector<std::string> system = r.State(false);
    ASSERT_EQ(system.size(), 1u) << r.Sync;
    EXPECT_EQ(fs::path(system[0]), dir / it->second) << r.Sync;
    const std::vector<std::string> user = r.State(true);
    ASSERT_EQ(user.size(), 1u) << r.Sync;
    EXPECT_NE(fs::path(user[0]).parent_path(), dir) << r.Sync;
  }
  EXPECT_EQ(seen, want.size());
}

TEST(Report, SkippedOversizedAndRefusals) {
  BackfillResult r;
  r.Skipped = "another session sync is already running; its cursors carry over to the next run";
  r.Refused = 3;
  r.Floored = kNow;
  cli::StringWriter a;
  ReportSessionSweep(a, "Session backfill", r);
  EXPECT_EQ(a.str(),
            "Session backfill skipped: another session sync is already running; its cursors "
            "carry over to the next run.\n");

  BackfillResult o;
  o.Limited = true;
  RuntimeResult row;
  row.Name = "Cursor";
  row.Sync = "wispen endpoint cursor sync";
  row.Err = Error(std::string("bad"));
  row.Oversized = {"/h/a.db", "/h/b.db"};
  o.Runtimes.push_back(row);
  o.Refused = 3;
  o.RefusedExamples = {"/h/x: owned by uid 0"};
  cli::StringWriter b;
  ReportSessionSweep(b, "Session backfill", o);
  EXPECT_EQ(b.str(),
            "Session backfill: 0 events from the last 30 days.\n"
            "  Cursor: /h/a.db is too large for a system backfill to copy; run `wispen endpoint "
            "cursor sync` as the console user to read it.\n"
            "  Cursor: /h/b.db is too large for a system backfill to copy; run `wispen endpoint "
            "cursor sync` as the console user to read it.\n"
            "  Skipped 3 session store path(s) a system backfill does not read as root (links "
            "leading out of the console user's home, files that user does not own, special "
            "files, or stores too large to copy):\n"
            "    /h/x: owned by uid 0\n");
}

TEST(Report, RotateBytesAndRetention) {
  for (auto [v, ok] : std::vector<std::pair<int64_t, bool>>{
           {0, true}, {10485760, true}, {10485759, false}, {-1, false}}) {
    EXPECT_EQ(CheckSyncRotateBytes(v).has_value(), ok) << v;
  }
  EXPECT_EQ(CheckSyncRotateBytes(5).error().Message(),
            "--rotate-bytes must be at least 10485760, the size every Wispen writer rotates the "
            "runtime log at");
  cli::StringWriter none;
  ReportSyncRetention(none, 5, 0, false);
  EXPECT_EQ(none.str(), "");
  cli::StringWriter both;
  ReportSyncRetention(both, 5, 2, true);
  EXPECT_NE(both.str().find("  2 event(s) this sweep wrote"), std::string::npos);
  EXPECT_EQ(both.str().substr(0, 30), "  stopped before log rotation ");
}

TEST_F(SweepTest, UserModeDrainsSpoolsSystemModeDoesNot) {
  std::string ws = (TempDir() / "ws").string();
  std::string line =
      R"({"timestamp":"2026-12-01T00:00:00Z","vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1","event":{"kind":"event","action":"tool.invoked"},"severity":"info",)"
      R"("endpoint":{"os":"linux"},"harness":{"name":"claude_code","collection_method":"hook"},)"
      R"("session":{"id":"s1","working_directory":")" +
      ws + R"("}})";
  testutil::WriteFileOrDie(fs::path(ws) / ".wispen/spool/claude_code/s1/pending.jsonl",
                           line + "\n");
  testutil::WriteFileOrDie(log_, line + "\n");
  testutil::WriteFileOrDie(
      TempDir() / "active.json",
      R"({"sessions":[{"harness":"claude_code","session_id":"s1","working_directory":")" + ws +
          R"(","last_seen":"2026-12-01T00:00:00Z"}]})");
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "active.json").string());
  testutil::Override<int64_t> big{SweepTotalBudget, int64_t{1} << 24};
  testutil::Override<int64_t> share{SweepRuntimeBudget, int64_t{1} << 23};
  auto sys_r = Sweep({Fake("a", 0)}, {}, false, /*user_mode=*/false);
  EXPECT_TRUE(sys_r.Runtimes.empty());
  auto r = Sweep({Fake("a", 0)});
  ASSERT_EQ(r.Runtimes.size(), 1u);
  EXPECT_EQ(r.Runtimes[0].Name, "Workspace spools");
  EXPECT_EQ(r.Runtimes[0].Events, 1);
  EXPECT_EQ(Report(r), "Session sync: 1 events from the last 30 days (Workspace spools 1).\n");
  EXPECT_FALSE(fs::exists(fs::path(ws) / ".wispen/spool/claude_code/s1/pending.jsonl"));
}

class EntryTest : public SweepTest {};

// The floors file is read without following a link planted in its place: the
// sweep sees no floors rather than someone else's.
TEST_F(EntryTest, FloorsAreNotReadThroughAPlantedLink) {
  const fs::path floors = SessionSyncFloorPath(true);
  const fs::path theirs = TempDir() / "their-floors.json";
  testutil::WriteFileOrDie(theirs, R"({"not_before":{"claude":"2026-12-01T00:00:00Z"}})");
  fs::create_directories(floors.parent_path());
  fs::remove(floors);
  fs::create_symlink(theirs, floors);
  EXPECT_TRUE(ReadSessionSyncFloors(true).empty());
  fs::remove(floors);
  fs::copy_file(theirs, floors);
  EXPECT_EQ(ReadSessionSyncFloors(true).count("claude"), 1u);
}

TEST_F(EntryTest, HeldLockSkipsAndLeavesFloorsAlone) {
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  ASSERT_TRUE(WriteSessionSyncFloors(true, {{"a", kNow}}));
  std::string before = testutil::ReadFileOrDie(SessionSyncFloorPath(true));
  testutil::Override table{EndpointBackfillRunners, [this] { return std::vector{Fake("a", 0)}; }};
  auto r = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 2);
  EXPECT_EQ(r.Skipped,
            "another session sync is already running; its cursors carry over to the next run");
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(SessionSyncFloorPath(true)), before);
  held->Release();
}

TEST_F(EntryTest, FloorsAfterASkippedBackfill) {
  std::vector<Runner> table_rows = {Fake("read", 0), Fake("never", 0)};
  testutil::WriteFileOrDie(TempDir() / "read.json", "{}");
  testutil::Override table{EndpointBackfillRunners, [&] { return table_rows; }};
  cli::StringWriter out;
  RecordSkippedBackfill(out, true, /*dry_run=*/true);
  EXPECT_FALSE(fs::exists(SessionSyncFloorPath(true)));
  RecordSkippedBackfill(out, true, false);
  EXPECT_EQ(testutil::ReadFileOrDie(SessionSyncFloorPath(true)),
            R"({"not_before":{"never":"2026-12-01T00:00:00Z"}})"
            "\n");
  // A runtime added later is floored at the earliest floor by the next sync.
  table_rows.push_back(Fake("added", 0));
  auto r = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 1);
  EXPECT_EQ(ReadSessionSyncFloors(true).count("added"), 1u);
  EXPECT_EQ(since_["added"], kNow);
  EXPECT_EQ(since_["read"], kNow - std::chrono::seconds(2592000));
  EXPECT_EQ(r.Floored, kNow);
  // A backfill deletes the floors.
  RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 0);
  EXPECT_FALSE(fs::exists(SessionSyncFloorPath(true)));
  // Every runtime with cursors: nothing to floor, no file.
  testutil::WriteFileOrDie(TempDir() / "never.json", "{}");
  testutil::WriteFileOrDie(TempDir() / "added.json", "{}");
  RecordSkippedBackfill(out, true, false);
  EXPECT_FALSE(fs::exists(SessionSyncFloorPath(true)));
}

TEST_F(EntryTest, BackfillSwitch) {
  EXPECT_TRUE(EndpointBackfillEnabled(false, false));
  EXPECT_FALSE(EndpointBackfillEnabled(true, false));
  EXPECT_FALSE(EndpointBackfillEnabled(false, true));
  for (auto [v, on] : std::vector<std::pair<std::string, bool>>{
           {" 0 ", false}, {"0", false}, {"false", true}, {"no", true}}) {
    SetEnv("WISPEN_BACKFILL", v);
    EXPECT_EQ(EndpointBackfillEnabled(false, false), on) << v;
  }
}

TEST_F(EntryTest, SystemModeConsoleUser) {
  testutil::Override table{EndpointBackfillRunners, [this] { return std::vector{Fake("a", 0)}; }};
  {
    testutil::Override none{consoleuser::activeConsoleUser,
                            []() -> Result<consoleuser::ConsoleUser> { return consoleuser::ConsoleUser{}; }};
    auto r = RunEndpointBackfillUnlocked(log_, false, {}, false);
    EXPECT_EQ(r.Skipped, "no active console user to read agent sessions for");
  }
  {
    testutil::Override broken{consoleuser::activeConsoleUser,
                              []() -> Result<consoleuser::ConsoleUser> { return Error(std::string("no seat")); }};
    EXPECT_EQ(RunEndpointBackfillUnlocked(log_, false, {}, false).Skipped,
              "could not resolve the console user: no seat");
  }
  std::string home = (TempDir() / "console").string();
  fs::create_directories(home);
  std::string seen_home;
  bool confined = false;
  std::vector<Runner> rows = {Fake("a", 0)};
  rows[0].Run = [&](const BackfillRun&) {
    seen_home = sys::GetenvOr("HOME");
    confined = sessionfs::ConfinementActive();
    (void)sessionfs::ReadFile("/etc/hostname");  // outside the home: refused
    return RunOutcome{};
  };
  testutil::Override table2{EndpointBackfillRunners, [&] { return rows; }};
  testutil::Override user{consoleuser::activeConsoleUser, [&]() -> Result<consoleuser::ConsoleUser> {
                            return consoleuser::ConsoleUser{"dev", home, true};
                          }};
  testutil::Override snaps{BackfillSnapshotDir, [this] { return (TempDir() / "snaps").string(); }};
  std::string outer_home = sys::GetenvOr("HOME");
  auto r = RunEndpointBackfillUnlocked(log_, false, {}, false);
  EXPECT_EQ(r.Skipped, "");
  EXPECT_EQ(seen_home, home);
  EXPECT_TRUE(confined);
  EXPECT_EQ(r.Refused, 1);
  EXPECT_EQ(sys::GetenvOr("HOME"), outer_home);
  EXPECT_FALSE(sessionfs::ConfinementActive());
  EXPECT_EQ(fs::status(TempDir() / "snaps").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EntryTest, SnapshotsAreDroppedAfterEachRuntimeAndOversizedListed) {
  std::string home = (TempDir() / "console").string();
  fs::create_directories(home);
  testutil::WriteFileOrDie(home + "/small.db", std::string(100, 'x'));
  testutil::WriteFileOrDie(home + "/big.db", "");
  ASSERT_EQ(::truncate((home + "/big.db").c_str(), 536870913), 0);
  std::string copy;
  bool copy_gone_before_next = false;
  std::vector<Runner> rows = {Fake("first", 0), Fake("second", 0)};
  rows[0].Run = [&](const BackfillRun&) {
    auto small = sessionfs::SQLitePath(home + "/small.db");
    EXPECT_TRUE(small);
    if (small) copy = *small;
    EXPECT_FALSE(sessionfs::SQLitePath(home + "/big.db"));
    return RunOutcome{};
  };
  rows[1].Run = [&](const BackfillRun&) {
    copy_gone_before_next = !copy.empty() && !fs::exists(copy);
    return RunOutcome{};
  };
  testutil::Override table{EndpointBackfillRunners, [&] { return rows; }};
  testutil::Override user{consoleuser::activeConsoleUser, [&]() -> Result<consoleuser::ConsoleUser> {
                            return consoleuser::ConsoleUser{"dev", home, true};
                          }};
  testutil::Override snaps{BackfillSnapshotDir, [this] { return (TempDir() / "snaps").string(); }};
  auto r = RunEndpointBackfillUnlocked(log_, false, {}, false);
  EXPECT_TRUE(copy_gone_before_next);
  ASSERT_EQ(r.Runtimes.size(), 1u);
  EXPECT_EQ(r.Runtimes[0].Name, "first");
  EXPECT_EQ(r.Runtimes[0].Oversized, std::vector<std::string>{home + "/big.db"});
  EXPECT_EQ(r.Refused, 1);
}

// The real Claude Code collector through the sweep: collected once, then
// nothing; a small budget stops it and the next sweep carries on.
TEST_F(EntryTest, ClaudeCodeBudgetCarriesOver) {
  std::string body = testutil::ReadFileOrDie(WISPEN_SOURCE_DIR
                                             "/runtimes/claude/store/testdata/session.jsonl");
  fs::path projects = Home() / ".claude" / "projects";
  for (int i = 0; i < 3; ++i) {
    fs::path p = projects / "-home-dev-repo" / fmt::format("s-{}.jsonl", i);
    std::string mine = body;
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"sessionId\":\"s-1\"",
                                                                fmt::format("\"sessionId\":\"s-{}\"", i)},
                            {"\"uuid\":\"", fmt::format("\"uuid\":\"{}-", i)}}) {
      for (size_t at = mine.find(from); at != std::string::npos; at = mine.find(from, at + to.size())) {
        mine.replace(at, from.size(), to);
      }
    }
    testutil::WriteFileOrDie(p, mine);
    struct timespec times[2] = {{1796000000, 0}, {1796000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::vector<std::string> written;
  testutil::Override append{
      sessionsync::AppendEvent,
      [&](const morvellanobserve::Event& e, const sessionsync::AppendOptions& o) -> Status {
        std::string line = morvellanobserve::MarshalEvent(e);
        if (auto st = runtimelog::writer::ChargeBudget(o.budget.get(),
                                                     static_cast<int64_t>(line.size()) + 1);
            !st) {
          return st;
        }
        written.push_back(e.event.id);
        return {};
      }};
  testutil::Override<int64_t> total{SweepTotalBudget, int64_t{1} << 20};
  testutil::Override<int64_t> share{SweepRuntimeBudget, int64_t{6000}};
  auto first = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 1);
  ASSERT_EQ(first.Runtimes.size(), 1u);
  EXPECT_TRUE(first.Runtimes[0].Limited);
  EXPECT_FALSE(first.Runtimes[0].Err);
  EXPECT_NE(Report(first).find("  Claude Code: stopped at the backfill size limit; `wispen "
                               "endpoint claude sync` reads the rest.\n"),
            std::string::npos);
  int64_t total_events = first.Events;
  for (int i = 0; i < 30; ++i) {
    auto next = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 1);
    total_events += next.Events;
    if (next.Events == 0) break;
  }
  auto last = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 1);
  EXPECT_EQ(last.Events, 0);
  EXPECT_EQ(Report(last), "Session sync: no new agent session activity from the last 30 days.\n");
  EXPECT_EQ(static_cast<int64_t>(written.size()), total_events);
  // The same store read in one unlimited sweep gives exactly these events.
  for (const Runner& runner : EndpointBackfillRunners()) {
    for (const std::string& state : runner.State(true)) fs::remove(state);
  }
  std::vector<std::string> carried = std::move(written);
  written.clear();
  testutil::Override<int64_t> roomy{SweepRuntimeBudget, int64_t{1} << 20};
  auto once = RunEndpointBackfillLocked(log_, true, std::chrono::milliseconds(0), 1);
  EXPECT_FALSE(once.Limited);
  // Nothing lost. (The collector reads a transcript line again when the
  // budget refused part of its events, so such a line's first events can
  // repeat with their same event ids; whole lines never do.)
  std::set<std::string> got(carried.begin(), carried.end());
  std::set<std::string> want(written.begin(), written.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), written.size());
}

TEST_F(SweepTest, SessionsInLogAndLogID) {
  std::string a = R"({"timestamp":"2026-11-30T00:00:00Z","harness":{"name":"claude_code","collection_method":"poll"},"session":{"id":"s1"}})";
  std::string old = R"({"timestamp":"2026-01-01T00:00:00Z","harness":{"name":"codex","collection_method":"poll"},"session":{"id":"s2"}})";
  std::string hook = R"({"timestamp":"2020-01-01T00:00:00Z","harness":{"name":"cline","collection_method":"hook"},"session":{"id":"s3"}})";
  std::string partial = R"({"harness":{"name":"x","collection_method":"poll"},"session":{"id":"s4"}})";
  std::string body = a + "\n" + a + "\nnot json\n" + old + "\n" + hook + "\n" + partial;
  testutil::WriteFileOrDie(log_, body);
  auto [all, end] = SessionsInLog(log_, 0, "", kNow - hours(72));
  EXPECT_EQ(all, (std::vector<SweptSession>{{"claude_code", "s1"}, {"cline", "s3"}}));
  EXPECT_EQ(end, static_cast<int64_t>(body.size() - partial.size()));
  auto [polls, end2] = SessionsInLog(log_, 0, "poll", std::nullopt);
  EXPECT_EQ(polls, (std::vector<SweptSession>{{"claude_code", "s1"}, {"codex", "s2"}}));
  auto [none, same] = SessionsInLog(log_, 1 << 30, "", std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same, 1 << 30);
  EXPECT_EQ(RuntimeLogID(log_).size(), 32u);
  testutil::WriteFileOrDie(TempDir() / "noline", "abc");
  EXPECT_EQ(RuntimeLogID((TempDir() / "noline").string()), "");
}

TEST_F(SweepTest, LiveTracePartsAfterRotation) {
  testutil::WriteFileOrDie(log_ + ".1", "first old line\nmore\n");
  testutil::WriteFileOrDie(log_ + ".2", "older\n");
  testutil::WriteFileOrDie(log_, "new first\n");
  std::string old_id = RuntimeLogID(log_ + ".1");
  std::string cur = RuntimeLogID(log_);
  // Same file, grown: read on from the offset.
  EXPECT_EQ(LiveTraceParts(log_, 3, cur, kNow, 10, cur), (std::vector<LiveTracePart>{{log_, 3}}));
  // No id and the log shrank: from 0.
  EXPECT_EQ(LiveTraceParts(log_, 50, "", kNow, 10, cur), (std::vector<LiveTracePart>{{log_, 0}}));
  // Rotated: the old live log is archive 1.
  EXPECT_EQ(LiveTraceParts(log_, 5, old_id, kNow, 10, cur),
            (std::vector<LiveTracePart>{{log_ + ".1", 5}, {log_, 0}}));
  // Not among the archives: all of them, oldest first, then the log.
  EXPECT_EQ(LiveTraceParts(log_, 5, "ffff", kNow, 10, cur),
            (std::vector<LiveTracePart>{{log_ + ".2", 0}, {log_ + ".1", 0}, {log_, 0}}));
  // Too much to read.
  EXPECT_TRUE(LiveTraceParts(log_, 0, cur, kNow, int64_t{1} << 27, cur).empty());
}

}  // namespace
}  // namespace wispen::sessionsweep
