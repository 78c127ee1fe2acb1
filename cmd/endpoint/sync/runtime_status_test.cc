#include "cmd/endpoint/sync/runtime_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/endpoint/sync/state_path.h"
#include "cmd/endpoint/sync/sync.h"

namespace wispen::cmd {
namespace {

// A store of one session log whose records end at a given line.
struct LogRecord {
  int64_t Line = 0;
};
struct LogStats {};
struct LogRef {
  std::string ID;
  std::string Path;
  int64_t SizeBytes = 0;
};
struct LogStore {
  int64_t last = 0;
  Status Scan(const LogRef&, const std::function<bool(LogRecord&&)>& sink, LogStats*) const {
    for (int64_t line = 1; line <= last; ++line) {
      if (!sink(LogRecord{line})) break;
    }
    return {};
  }
};
struct LogCursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  bool partial_tail = false;
};

struct TraceSummary {
  int64_t traces = 3, traces_changed = 2, events_emitted = 7, errors = 1, events_rotated_out = 0;
  bool retention_limited = false;
};
struct LogSummary {
  int64_t sessions = 2, sessions_changed = 1, events_emitted = 5, errors = 0,
          events_rotated_out = 0, malformed_lines = 0, partial_sessions = 0;
  bool retention_limited = false;
};

TEST(SyncReportHelpers, SweepCountLines) {
  cli::StringWriter traces;
  reportTraceSweepCounts(traces, "opencode", TraceSummary{});
  EXPECT_EQ(traces.str(), "opencode sync: 3 traces, 2 changed, 7 events, 1 errors\n");

  cli::StringWriter clean;
  reportSessionLogSweep(clean, "fx", "fx session logs", LogSummary{});
  EXPECT_EQ(clean.str(), "fx sync: 2 sessions, 1 changed, 5 events, 0 errors\n");

  LogSummary notes;
  notes.malformed_lines = 4;
  notes.partial_sessions = 1;
  cli::StringWriter noted;
  reportSessionLogSweep(noted, "fx", "fx session logs", notes);
  EXPECT_EQ(noted.str(),
            "fx sync: 2 sessions, 1 changed, 5 events, 0 errors\n"
            "  4 unreadable line(s) in fx session logs\n"
            "  1 session(s) had a partly written record; it will be read on the next sweep\n");
}

// Collected only when the cursor reached the last line of the file as
// listed, with no partly read tail.
TEST(SyncReportHelpers, SessionLogRowProgress) {
  const LogStore store{.last = 5};
  const LogRef ref{.ID = "s1", .Path = "/logs/s1.jsonl", .SizeBytes = 90};
  struct Case {
    const char* name;
    std::optional<LogCursor> cursor;
    int64_t collected_line;
    bool collected;
  };
  const Case cases[] = {
      {"no cursor", std::nullopt, 0, false},
      {"caught up", LogCursor{5, 90, false}, 5, true},
      {"behind", LogCursor{3, 90, false}, 3, false},
      {"file grew", LogCursor{5, 60, false}, 5, false},
      {"partial tail", LogCursor{5, 90, true}, 5, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SessionLogStatus row = sessionLogStatus<LogRecord, LogStats>(
        store, ref, tc.cursor ? &*tc.cursor : static_cast<const LogCursor*>(nullptr));
    EXPECT_EQ(row.session_id, "s1");
    EXPECT_EQ(row.path, "/logs/s1.jsonl");
    EXPECT_EQ(row.size_bytes, 90);
    EXPECT_EQ(row.last_line, 5);
    EXPECT_EQ(row.collected_line, tc.collected_line);
    EXPECT_EQ(row.collected, tc.collected);
  }
}

TEST(SyncReportHelpers, SessionLogRowJsonAndText) {
  SessionLogStatus bare{.session_id = "a", .path = "/p/a", .last_line = 2, .size_bytes = 10};
  EXPECT_EQ(json::Marshal(bare),
            R"({"session_id":"a","path":"/p/a","collected_line":0,"last_line":2,)"
            R"("collected":false,"size_bytes":10})");
  SessionLogStatus full{.session_id = "b",
                        .workspace = "/w",
                        .repository = "r",
                        .branch = "main",
                        .parent_session = "a",
                        .model = "m",
                        .title = "t",
                        .path = "/p/b",
                        .collected_line = 1,
                        .last_line = 1,
                        .collected = true,
                        .size_bytes = 4,
                        .spool_bytes = 12};
  EXPECT_EQ(json::Marshal(full),
            R"({"session_id":"b","workspace":"/w","repository":"r","branch":"main",)"
            R"("parent_session":"a","model":"m","title":"t","path":"/p/b","collected_line":1,)"
            R"("last_line":1,"collected":true,"size_bytes":4,"spool_bytes":12})");

  cli::StringWriter out;
  printSessionLogStatus(out, "Demo", "/p", true, {bare, full});
  cli::StringWriter want;
  printSessionsStatus(want, "Demo", "/p", true,
                      {{.id = "a", .collected = false, .progress = "line 0/2"},
                       {.id = "b",
                        .collected = true,
                        .progress = "line 1/1",
                        .workspace = "/w",
                        .suffix = "  (spool 12B awaiting drain)"}});
  EXPECT_EQ(out.str(), want.str());
}

struct FileRef {
  std::string ID = "t1";
  std::string Path = "/p/t1.jsonl";
  int64_t SizeBytes = 40;
  int64_t ModTimeUnixMS = 0;
};
struct FileCursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  int64_t mtime_unix_ms = 0;
};

// Collected only when the cursor matches the file's size and time as listed.
TEST(SyncReportHelpers, DirectorySessionRow) {
  const FileRef ref{.ModTimeUnixMS = 7000};
  const FileCursor same{.last_line = 4, .size_bytes = 40, .mtime_unix_ms = 7000};
  const FileCursor touched{.last_line = 4, .size_bytes = 40, .mtime_unix_ms = 8000};
  DirectorySessionStatus none =
      directorySessionStatus(ref, "/w", static_cast<const FileCursor*>(nullptr));
  EXPECT_EQ(none.collected_line, 0);
  EXPECT_FALSE(none.collected);
  EXPECT_EQ(none.updated_at, syncLocalTime(7000));
  DirectorySessionStatus done = directorySessionStatus(ref, "/w", &same);
  EXPECT_EQ(done.collected_line, 4);
  EXPECT_TRUE(done.collected);
  EXPECT_FALSE(directorySessionStatus(ref, "/w", &touched).collected);
  EXPECT_EQ(directorySessionStatus(FileRef{}, "", &same).updated_at, "");

  DirectorySessionStatus side = directorySessionStatus(FileRef{}, "/w", &same);
  side.is_sidechain = true;
  side.parent_session_id = "t0";
  EXPECT_EQ(json::Marshal(side),
            R"({"session_id":"t1","path":"/p/t1.jsonl","workspace":"/w","collected_line":4,)"
            R"("collected":false,"size_bytes":40,"is_sidechain":true,"parent_session_id":"t0"})");
  DirectorySessionStatus titled = directorySessionStatus(FileRef{}, "", &same);
  titled.title = "Say hi";
  EXPECT_EQ(json::Marshal(titled),
            R"({"session_id":"t1","path":"/p/t1.jsonl","collected_line":4,"collected":false,)"
            R"("size_bytes":40,"title":"Say hi"})");

  cli::StringWriter out;
  printDirectoryStatus(out, "Demo projects", "/p", true, "none", "/s.json", {side, titled});
  EXPECT_EQ(out.str(),
            "Demo projects: /p\n"
            "Collector state: /s.json\n"
            "Sessions: 2\n"
            "  pending t1 sidechain line=4 size=40 workspace=/w\n"
            "  pending t1 line=4 size=40 workspace=\n");
  cli::StringWriter missing;
  printDirectoryStatus(missing, "Demo projects", "/p", false, "No demo folder.", "/s.json", {});
  EXPECT_EQ(missing.str(), "Demo projects: /p\nNo demo folder.\n");
}

struct TraceRef {
  std::string ID = "tr";
  std::string Kind = "composer";
  int64_t SizeBytes = 12;
  std::string SourcePath = "/db";
  int64_t UpdatedAtUnixMS = 0;
};

TEST(SyncReportHelpers, TraceRow) {
  const SyncTraceStatus untimed = syncTraceStatus(TraceRef{}, "/w");
  EXPECT_EQ(json::Marshal(untimed),
            R"({"id":"tr","source":"composer","workspace":"/w","collected":false,)"
            R"("events_read":0,"size_bytes":12,"source_path":"/db"})");
  EXPECT_EQ(syncTraceStatus(TraceRef{.UpdatedAtUnixMS = 1000000}, "").updated_at,
            "1970-01-01T00:16:40Z");
  EXPECT_EQ(syncTraceStatus(TraceRef{.UpdatedAtUnixMS = -5}, "").updated_at, "");
}

std::string userState() { return "/home/u/.wispen/endpoint/state/demo.json"; }
std::string systemState() { return "/var/lib/demo.json"; }

TEST(SyncReportHelpers, StatePathByMode) {
  EXPECT_EQ(resolveModeStatePath("/given.json", true, userState, systemState), "/given.json");
  EXPECT_EQ(resolveModeStatePath("/given.json", false, userState, systemState), "/given.json");
  EXPECT_EQ(resolveModeStatePath("", true, userState, systemState), userState());
  EXPECT_EQ(resolveModeStatePath("", false, userState, systemState), systemState());
  // A state given as blanks is kept as given, as the collectors always did.
  EXPECT_EQ(resolveModeStatePath("  ", true, userState, systemState), "  ");

  EXPECT_EQ(resolveDescribedStatePath(" /given.json", true, runtimes::catalog::Runtime::kCursor,
                                      userState),
            " /given.json");
  EXPECT_EQ(resolveDescribedStatePath("  ", true, runtimes::catalog::Runtime::kCursor, userState),
            userState());
}

TEST(SyncReportHelpers, CollectorGroupFlags) {
  auto noop = [](cli::Command&, const std::vector<std::string>&) -> Status { return {}; };
  auto flags = [](cli::Command& c) {
    addStoreFlags(c, "demo-dir", "Demo directory (default ~/.demo)", "demo.json");
    addSessionFilterFlags(c, "Demo");
  };
  for (bool terse : {false, true}) {
    SCOPED_TRACE(terse);
    auto group = newCollectorGroup({.name = "demo",
                                    .short_help = "short",
                                    .long_help = "long",
                                    .sync_help = "sync help",
                                    .status_help = "status help",
                                    .terse_run_flags = terse},
                                   flags, noop, noop);
    ASSERT_EQ(group->Commands().size(), 2u);
    cli::Command& sync = *group->Commands()[0];
    cli::Command& status = *group->Commands()[1];
    EXPECT_EQ(status.LookupFlag("demo-dir")->usage, "Demo directory (default ~/.demo)");
    EXPECT_EQ(status.LookupFlag("demo-dir")->String(), "");
    EXPECT_EQ(sync.LookupFlag("state")->usage,
              "Collector cursor file (default ~/.wispen/endpoint/state/demo.json)");
    EXPECT_EQ(sync.LookupFlag("session-id")->usage, "Only include one Demo session id");
    EXPECT_EQ(status.LookupFlag("workspace")->usage,
              "Only include sessions whose cwd matches this workspace");
    EXPECT_EQ(sync.LookupFlag("print")->usage ==
                  "Print mapped events as JSON without writing them or advancing the cursor",
              terse);
    EXPECT_EQ(sync.LookupFlag("watch")->usage == "Sweep continuously on --interval", terse);
    EXPECT_EQ(sync.long_help, "");
  }
  auto group = newCollectorGroup({.name = "demo",
                                  .short_help = "short",
                                  .long_help = "long",
                                  .sync_help = "Read demo records",
                                  .status_help = "status help",
                                  .sync_retention_help = true},
                                 flags, noop, noop);
  EXPECT_EQ(group->Commands()[0]->long_help,
            "Read demo records.\n\n" + std::string(kSweepRetentionHelp));
  EXPECT_EQ(group->Commands()[1]->long_help, "");
}

}  // namespace
}  // namespace wispen::cmd
