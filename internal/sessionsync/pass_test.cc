#include "internal/sessionsync/pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/mapper_front.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

namespace writer = runtimelog::writer;

struct Ref {
  std::string ID;
  SourceOutcome outcome;
};

struct Summary : SessionCounts {};

// The loop's accounting: what counts as changed and failed, where it stops,
// and the single or joined error FinishPass makes of it.
TEST(PassTest, CollectEachAndFinish) {
  struct Case {
    const char* name;
    std::vector<Ref> refs;
    int64_t changed;
    int64_t failed;
    size_t visited;
    bool limited;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"all fine", {{"a", {true, {}}}, {"b", {false, {}}}, {"c", {true, {}}}}, 2, 0, 3, false, ""},
      {"failure goes on",
       {{"a", {true, Error("boom")}}, {"b", {true, {}}}},
       1,
       1,
       2,
       false,
       "Fake session a: boom"},
      {"stop ends the loop",
       {{"a", {true, {}}}, {"b", {true, Error(writer::ErrLocalViewFull)}}, {"c", {true, {}}}},
       2,
       0,
       2,
       true,
       Error(writer::ErrLocalViewFull).Message()},
      {"failures joined",
       {{"a", {false, Error("one")}}, {"b", {false, Error(writer::ErrBudgetExceeded)}}},
       0,
       1,
       2,
       false,
       "Fake session a: one\n" + Error(writer::ErrBudgetExceeded).Message()},
  };
  for (const Case& c : cases) {
    Collected<Summary> out;
    PassErrors pass;
    size_t visited = 0;
    CollectEach<Ref>(c.refs, "Fake session", out.summary.sessions_changed, out.summary.errors, pass,
                     [&](const Ref& r) {
                       ++visited;
                       return r.outcome;
                     });
    EXPECT_EQ(out.summary.sessions_changed, c.changed) << c.name;
    EXPECT_EQ(out.summary.errors, c.failed) << c.name;
    EXPECT_EQ(visited, c.visited) << c.name;
    bool saved = false;
    FinishPass(out, pass, Sink{}, "Fake", [&]() -> Status {
      saved = true;
      return {};
    });
    EXPECT_TRUE(saved) << c.name;
    EXPECT_EQ(out.summary.retention_limited, c.limited) << c.name;
    EXPECT_EQ(out.error ? out.error->Message() : "", c.error) << c.name;
  }
}

TEST(PassTest, StopErrorAndSaveFailure) {
  std::vector<Ref> refs{{"a", {true, Error(writer::ErrBudgetExceeded)}}, {"b", {}}};
  Collected<Summary> out;
  PassErrors pass;
  size_t stopped_at = 99;
  CollectEach<Ref>(
      refs, "Fake session", out.summary.sessions_changed, out.summary.errors, pass,
      [](const Ref& r) { return r.outcome; },
      [&](const Error& err, size_t i) {
        stopped_at = i;
        return errors::Wrap(err, "stopped");
      });
  EXPECT_EQ(stopped_at, 0u);
  ASSERT_TRUE(pass.ended_by);
  EXPECT_TRUE(errors::Is(*pass.ended_by, writer::ErrBudgetExceeded));
  FinishPass(out, pass, Sink{}, "Fake", [] { return Status(Error("disk full")); });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "stopped: " + Error(writer::ErrBudgetExceeded).Message());

  // With nothing else failed, the save failure is the pass's error.
  Collected<Summary> clean;
  PassErrors none;
  FinishPass(clean, none, Sink{}, "Fake", [] { return Status(Error("disk full")); });
  ASSERT_TRUE(clean.error);
  EXPECT_EQ(clean.error->Message(), "save Fake collector state: disk full");
}

// The cursors are saved after each source whose cursor moved, whether the
// source failed or not, and only then; the journal ends with the final save.
TEST(PassTest, SavingEachSavesMovedCursorsOnly) {
  std::map<std::string, int> cursors{{"a", 0}, {"b", 0}, {"c", 0}};
  int saves = 0;
  std::vector<std::string> saved_after;
  auto collect = SavingEach<Ref>(
      [&](const Ref& r) {
        if (r.ID != "b") ++cursors[r.ID];
        return r.outcome;
      },
      [&](const Ref& r) { return std::to_string(cursors[r.ID]); },
      [&]() -> Status {
        ++saves;
        saved_after.push_back(std::to_string(cursors["a"]) + std::to_string(cursors["c"]));
        return Status(Error("disk full"));  // left to the final save to report
      });
  std::vector<Ref> refs{{"a", {true, {}}}, {"b", {false, {}}}, {"c", {true, Error("boom")}}};
  for (const Ref& r : refs) collect(r);
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(saved_after, (std::vector<std::string>{"10", "11"}));
}

// Paced saves: a source that moved its cursor is followed by a save only
// once the interval has passed since the pass began or since the last save;
// a source that moved nothing never saves, however long it took.
TEST(PassTest, SavingPacedSavesOnceAnInterval) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<int> ms_after;  // the clock after each source, from the pass's start
    std::vector<bool> moves;    // whether each source moves its cursor
    std::vector<std::string> saved_after;
  };
  const Case cases[] = {
      {"within one interval", {10, 20, 30}, {true, true, true}, {}},
      {"once the interval passed", {100, 500, 600, 1000, 1001}, {true, true, true, true, true},
       {"b", "d"}},
      {"a slow source that moved nothing", {2000, 2100}, {false, true}, {"b"}},
      {"every source slow", {600, 1200, 1800}, {true, true, true}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    testutil::Override clock{SaveClock, [&] { return now; }};
    std::map<std::string, int> cursors;
    std::vector<std::string> saved_after;
    std::string last;
    auto collect = SavingPaced<Ref>(
        [&](const Ref& r) {
          const size_t i = static_cast<size_t>(r.ID[0] - 'a');
          if (c.moves[i]) ++cursors[r.ID];
          now = Clock::time_point{} + std::chrono::milliseconds(c.ms_after[i]);
          last = r.ID;
          return r.outcome;
        },
        [&](const Ref& r) { return std::to_string(cursors[r.ID]); },
        [&]() -> Status {
          saved_after.push_back(last);
          return {};
        });
    for (size_t i = 0; i < c.ms_after.size(); ++i) {
      collect(Ref{std::string(1, static_cast<char>('a' + i)), {true, {}}});
    }
    EXPECT_EQ(saved_after, c.saved_after);
  }
}

// A stop or a failed write ends the loop unchanged and uncounted as a
// failure; other failures count, are named by `name_of` and the loop goes on.
TEST(PassTest, CollectEachUntilEnded) {
  struct Case {
    const char* name;
    std::vector<Ref> refs;
    int64_t changed;
    int64_t failed;
    size_t visited;
    std::vector<std::string> errs;
    bool ended;
  };
  const Error stop(writer::ErrBudgetExceeded);
  const Error full = errors::Wrap(Error(writer::ErrLogWriteFailed), "append");
  const Case cases[] = {
      {"all fine", {{"a", {true, {}}}, {"b", {false, {}}}}, 1, 0, 2, {}, false},
      {"failure goes on",
       {{"a", {true, Error("boom")}}, {"b", {true, {}}}},
       1,
       1,
       2,
       {"Fake file /a: boom"},
       false},
      {"stop ends the loop",
       {{"a", {true, {}}}, {"b", {true, stop}}, {"c", {true, {}}}},
       2,
       0,
       2,
       {stop.Message()},
       true},
      {"failed write ends the loop",
       {{"a", {false, full}}, {"b", {true, {}}}},
       0,
       0,
       1,
       {full.Message()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t changed = 0;
    int64_t failed = 0;
    PassErrors pass;
    size_t visited = 0;
    CollectEachUntilEnded<Ref>(
        c.refs, "Fake file", changed, failed, pass,
        [&](const Ref& r) {
          ++visited;
          return r.outcome;
        },
        [](const Ref& r) { return "/" + r.ID; });
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(visited, c.visited);
    std::vector<std::string> errs;
    for (const Error& e : pass.errs) errs.push_back(e.Message());
    EXPECT_EQ(errs, c.errs);
    EXPECT_EQ(pass.ended_by.has_value(), c.ended);
  }
}

// The line a cursor may move to after each event of a source: the line of
// the latest written group, or the one before it when the failed event
// belongs to that group's line; nothing is emitted after a failure.
TEST(PassTest, LineEmitterDoneLine) {
  struct Ev {
    int64_t Event;  // the event: its number, which `emit` may refuse
    int64_t SourceLine;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Ev>> batches;
    int64_t fail_at;  // the event refused; 0: none
    int64_t done;
    std::vector<int64_t> written;
    bool produced;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0, {}, false},
      {"all written", {{{1, 2}, {2, 2}}, {{3, 5}}}, 0, 5, {1, 2, 3}, true},
      {"fails on a new line", {{{1, 2}, {2, 2}}, {{3, 5}}}, 3, 2, {1, 2}, true},
      {"fails inside the latest line", {{{1, 2}}, {{2, 5}, {3, 5}}}, 3, 2, {1, 2}, true},
      {"fails on the first event", {{{1, 4}}}, 1, 0, {}, true},
      {"nothing after a failure", {{{1, 2}}, {{2, 3}}, {{3, 4}}}, 2, 2, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineEmitter emitter;
    std::vector<int64_t> written;
    std::vector<int64_t> offered;
    auto emit = [&](int64_t event) -> Status {
      offered.push_back(event);
      if (event == c.fail_at) return Error("disk full");
      return {};
    };
    for (std::vector<Ev> batch : c.batches) {
      emitter.EmitAll(batch, emit, [&](const Ev& ev) { written.push_back(ev.Event); });
    }
    EXPECT_EQ(emitter.DoneLine(), c.done);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(emitter.produced(), c.produced);
    EXPECT_EQ(emitter.failed(), c.fail_at != 0);
    if (c.fail_at != 0) {
      EXPECT_EQ(offered.back(), c.fail_at);
      EXPECT_EQ(emitter.error()->Message(), "disk full");
    }
    int64_t cursor = 1;
    emitter.Advance(cursor);
    EXPECT_EQ(cursor, std::max<int64_t>(1, c.done));
  }
}

// A failed emission wins over a failed read and counts as a change; the
// cursor moves to the last line written either way, never back.
TEST(PassTest, FailedLines) {
  struct Ev {
    int64_t Event;
    int64_t SourceLine;
  };
  auto emitter_failing_at = [](int64_t fail_at) {
    LineEmitter e;
    std::vector<Ev> batch = {{1, 3}, {2, 4}};
    e.EmitAll(
        batch,
        [&](int64_t event) -> Status {
          if (event == fail_at) return Error("disk full");
          return {};
        },
        [](const Ev&) {});
    return e;
  };
  const Status ok;
  const Status broken = Error("read: I/O error");
  {
    int64_t line = 1;
    EXPECT_FALSE(FailedLines(emitter_failing_at(0), ok, line));
    EXPECT_EQ(line, 1);
  }
  {
    int64_t line = 1;
    auto o = FailedLines(emitter_failing_at(2), broken, line);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->changed);
    EXPECT_EQ(o->error->Message(), "disk full");
    EXPECT_EQ(line, 3);
  }
  for (bool changed : {false, true}) {
    int64_t line = 7;
    auto o = FailedLines(emitter_failing_at(0), broken, line, changed);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->changed, changed);
    EXPECT_EQ(o->error->Message(), "read: I/O error");
    EXPECT_EQ(line, 7);
  }
}

// A cursor that covers the file as listed skips it; a grown or touched file
// is read on from the cursor; a shrunk one from line 1 with its start again.
TEST(PassTest, CursorBehind) {
  struct Cur {
    int64_t last_line;
    int64_t mod_time_ms;
    int64_t size_bytes;
    bool started;
  };
  struct Listed {
    int64_t ModTimeMS;
    int64_t SizeBytes;
  };
  const struct {
    const char* name;
    Cur cur;
    Listed ref;
    bool behind;
    Cur after;
  } cases[] = {
      {"unchanged", {4, 10, 100, true}, {10, 100}, false, {4, 10, 100, true}},
      {"nothing read yet", {0, 10, 100, true}, {10, 100}, true, {0, 10, 100, true}},
      {"grown", {4, 10, 100, true}, {11, 120}, true, {4, 10, 100, true}},
      {"touched", {4, 10, 100, true}, {11, 100}, true, {4, 10, 100, true}},
      {"shrunk", {4, 10, 100, true}, {11, 50}, true, {0, 10, 100, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cur cur = c.cur;
    EXPECT_EQ(CursorBehind(cur, c.ref), c.behind);
    EXPECT_EQ(cur.last_line, c.after.last_line);
    EXPECT_EQ(cur.started, c.after.started);
    EXPECT_EQ(cur.size_bytes, c.after.size_bytes);
  }
}
// A listing that failed part-way: nothing listed ends the pass with its
// error; what was listed is read, and the error counts as the first failure.
TEST(PassTest, RecentListedAndKeepListError) {
  struct Listed {
    std::string ID;
    int64_t ms;
  };
  const auto since = std::chrono::system_clock::time_point(std::chrono::milliseconds(100));
  const struct {
    const char* name;
    std::vector<Listed> listed;
    bool list_failed;
    bool ends;  // no sources: the pass ends with the listing's error
    std::vector<std::string> kept;
    int64_t failed;
  } cases[] = {
      {"listed", {{"a", 150}, {"old", 50}, {"b", 100}}, false, false, {"a", "b"}, 0},
      {"partly listed", {{"a", 150}, {"old", 50}}, true, false, {"a"}, 1},
      {"nothing listed", {}, true, true, {}, 0},
      {"nothing recent", {{"old", 50}}, false, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected<Summary> out;
    std::optional<Error> list_error;
    if (c.list_failed) list_error = Error("read sessions: permission denied");
    auto recent = RecentListed(out, c.listed, list_error, since,
                               [](const Listed& r) { return r.ms; });
    ASSERT_EQ(!recent, c.ends);
    if (c.ends) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->Message(), "read sessions: permission denied");
      continue;
    }
    EXPECT_FALSE(out.error);
    std::vector<std::string> kept;
    for (const Listed& r : *recent) kept.push_back(r.ID);
    EXPECT_EQ(kept, c.kept);
    PassErrors pass;
    int64_t failed = 0;
    KeepListError(pass, failed, list_error);
    EXPECT_EQ(failed, c.failed);
    ASSERT_EQ(pass.errs.size(), static_cast<size_t>(c.failed));
    if (c.failed) {
      EXPECT_EQ(pass.errs[0].Message(), "read sessions: permission denied");
    }
  }
}

class GuardedJournalTest : public testutil::TempHomeTest {};

// The journal a collector that builds its own sinks begins: its ids go into
// the options, and a pass that appends gets a fresh retention guard.
TEST_F(GuardedJournalTest, BeginsTheJournalAndGuardsAnAppendingPass) {
  struct Options {
    std::string StatePath;
    std::string LogPath;
    bool UserMode = true;
    bool Write = false;
    bool Print = false;
    std::shared_ptr<const WrittenIds> written;
    std::shared_ptr<writer::RetentionGuard> guard;
  };
  const struct {
    const char* name;
    bool write, print, guarded;
  } cases[] = {
      {"appends", true, false, true},
      {"prints", true, true, false},
      {"reads only", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.StatePath = (TempDir() / c.name / "state.json").string();
    o.LogPath = (TempDir() / c.name / "runtime.jsonl").string();
    o.Write = c.write;
    o.Print = c.print;
    Collected<Summary> out;
    auto journal = BeginGuardedJournal(out, o);
    ASSERT_TRUE(journal) << (out.error ? out.error->Message() : "");
    EXPECT_FALSE(out.error);
    EXPECT_EQ(o.written, journal->written());
    EXPECT_EQ(o.guard != nullptr, c.guarded);
  }
  // A journal that cannot begin leaves its error and no guard.
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  Options o;
  o.StatePath = (TempDir() / "file" / "state.json").string();
  o.LogPath = (TempDir() / "runtime.jsonl").string();
  o.Write = true;
  Collected<Summary> out;
  EXPECT_FALSE(BeginGuardedJournal(out, o));
  EXPECT_TRUE(out.error);
  EXPECT_EQ(o.guard, nullptr);
}

// A pass limited to a session or a workspace: ids match exactly once
// trimmed, folders once cleaned; a source of unknown folder is kept only
// without a workspace.
TEST(PassTest, SessionInWorkspace) {
  struct Listed {
    std::string ID;
    std::optional<std::string> folder;
  };
  const std::vector<Listed> refs = {
      {"a", "/w/one"}, {"b", "/w/one/"}, {"c", "/w/two"}, {"d", std::nullopt}, {"a2", "/w/./one"}};
  const struct {
    const char* name;
    const char* session;
    const char* workspace;
    std::vector<std::string> want;
  } cases[] = {
      {"no limit", "", "  ", {"a", "b", "c", "d", "a2"}},
      {"session", " a ", "", {"a"}},
      {"workspace", "", "/w/one//", {"a", "b", "a2"}},
      {"both", "c", "/w/two", {"c"}},
      {"both, elsewhere", "c", "/w/one", {}},
      {"unknown session", "zz", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Listed& r : SessionInWorkspace(refs, c.session, c.workspace,
                                              [](const Listed& r) { return r.folder; })) {
      got.push_back(r.ID);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A whole pass over a collector's options: printing replays every file
// whole (no cursor file, no appends), and each file is collected with the
// pass's summary and options.
TEST(PassTest, CollectFilesReplaysWholeWhenPrinting) {
  struct FileRef {
    std::string ID;
    std::string Path;
    int64_t ModTimeMS = 0;
  };
  struct FakeStore {
    std::vector<FileRef> files;
    Result<std::vector<FileRef>> List() const { return files; }
  };
  struct FileCursor {
    int64_t seen = 0;
  };
  struct FileState {
    std::map<std::string, FileCursor> files;
    std::vector<std::string>* saved = nullptr;
    FileCursor& cursor(const std::string& path) { return files[path]; }
    Status Save(const std::string& path) {
      saved->push_back(path);
      return {};
    }
  };
  struct FileSummary : SessionCounts {
    int64_t read = 0;
  };
  const struct {
    const char* name;
    bool print;
    std::string loaded;  // the cursor file the pass reads and saves
    bool write_seen;
  } cases[] = {
      {"prints", true, "", false},
      {"collects", false, "/state/files.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassOptions options;
    options.StatePath = "/state/files.json";
    options.Print = c.print;
    options.Write = c.print;  // a printing pass never appends
    Result<FakeStore> store = FakeStore{{{"a", "/s/a.jsonl", 0}, {"b", "/s/b.jsonl", 0}}};
    std::vector<std::string> loaded, saved, read;
    auto out = CollectFiles<FileSummary>(
        options, store,
        [&](const std::string& path) -> Result<FileState> {
          loaded.push_back(path);
          return FileState{{}, &saved};
        },
        "Fake session", "Fake",
        [&](const FakeStore&, const FileRef& ref, FileCursor& cur, FileSummary& sum,
            const PassOptions& opts) -> SourceOutcome {
          ++sum.read;
          ++cur.seen;
          EXPECT_EQ(opts.StatePath, c.loaded);
          EXPECT_EQ(opts.Write, c.write_seen);
          read.push_back(ref.ID);
          return {true, std::nullopt};
        },
        [](const FileCursor& cur) { return std::to_string(cur.seen); });
    EXPECT_FALSE(out.error);
    EXPECT_EQ(loaded, std::vector<std::string>{c.loaded});
    EXPECT_EQ(read, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(out.summary.read, 2);
    EXPECT_EQ(out.summary.sessions, 2);
    EXPECT_EQ(out.summary.sessions_changed, 2);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), c.loaded);
  }
}

// The rest of a pass over traces by key: the count of traces, a partial
// listing's error first, a failing trace kept as "SOURCE ID: ..." while the
// others go on, the cursors saved after each trace that moved its cursor
// and at the end, and a failed load that reads no trace.
TEST(PassTest, CollectTracesOnce) {
  struct TraceRef {
    std::string ID;
    bool fails = false;
  };
  struct TraceState {
    std::optional<std::map<std::string, int>> traces;
    std::vector<std::string>* saved = nullptr;
    Status Save(const std::string& path) {
      saved->push_back(path);
      return {};
    }
  };
  const std::vector<TraceRef> refs = {{"a"}, {"b", true}, {"c"}};
  GuardedPassOptions opts;
  opts.StatePath = "/state/traces.json";
  std::vector<std::string> saved, read;
  Collected<TraceSummary> out;
  CollectTracesOnce(
      out, opts, refs, Result<TraceState>(TraceState{std::nullopt, &saved}),
      Error("list traces: permission denied"), "Fake trace", "Fake",
      [&](TraceState& state, const TraceRef& ref) -> SourceOutcome {
        read.push_back(ref.ID);
        if (ref.fails) return {false, Error("bad record")};
        ++(*state.traces)[ref.ID];
        return {true, std::nullopt};
      },
      [](TraceState& state, const TraceRef& ref) {
        auto it = state.traces->find(ref.ID);
        return it == state.traces->end() ? std::string() : std::to_string(it->second);
      });
  EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out.summary.traces, 3);
  EXPECT_EQ(out.summary.traces_changed, 2);
  EXPECT_EQ(out.summary.errors, 2);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(),
            "list traces: permission denied\nFake trace b: bad record");
  // After a and c, whose cursors moved, and at the end.
  EXPECT_EQ(saved, std::vector<std::string>(3, "/state/traces.json"));

  Collected<TraceSummary> failed;
  read.clear();
  CollectTracesOnce(
      failed, opts, refs, Result<TraceState>(Error("bad cursor file")), std::nullopt,
      "Fake trace", "Fake",
      [&](TraceState&, const TraceRef& ref) -> SourceOutcome {
        read.push_back(ref.ID);
        return {};
      },
      [](TraceState&, const TraceRef&) { return std::string(); });
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(failed.summary.traces, 3);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "bad cursor file");
}

// Cursors kept in an optional map: the map is there after a load, and a
// failed load leaves its error.
TEST(PassTest, LoadCursorMap) {
  struct MapState {
    std::optional<std::map<std::string, int>> files;
  };
  Collected<Summary> out;
  auto empty = LoadCursorMap<&MapState::files>(out, Result<MapState>(MapState{}));
  ASSERT_TRUE(empty && empty->files);
  EXPECT_TRUE(empty->files->empty());
  auto kept = LoadCursorMap<&MapState::files>(
      out, Result<MapState>(MapState{std::map<std::string, int>{{"a", 1}}}));
  ASSERT_TRUE(kept && kept->files);
  EXPECT_EQ(kept->files->at("a"), 1);
  EXPECT_FALSE(out.error);
  auto failed = LoadCursorMap<&MapState::files>(out, Result<MapState>(Error("bad cursor file")));
  EXPECT_FALSE(failed);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "bad cursor file");
}

// A whole listed pass: the store is opened over the pass's own options
// (printing replays whole), the listing is filtered with those options, and
// the collecting step runs only when there are sources to read.
TEST(PassTest, ListedPassOnce) {
  struct Listed {
    std::string ID;
    int64_t ms = 0;
  };
  struct FakeStore {
    std::vector<Listed> listed;
    Result<std::vector<Listed>> List() const { return listed; }
  };
  struct Options : PassOptions {
    std::string keep;  // the one id to keep; empty: all
  };
  struct FakeState {
    std::string path;
  };
  const struct {
    const char* name;
    bool print;
    std::string keep;
    std::vector<std::string> run_with;  // empty: not run
    std::string loaded;
  } cases[] = {
      {"collects", false, "", {"a", "b"}, "/state.json"},
      {"prints", true, "b", {"b"}, ""},
      {"keeps none", false, "zz", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.StatePath = "/state.json";
    options.Print = c.print;
    options.keep = c.keep;
    std::string loaded;
    std::vector<std::string> run_with;
    auto out = ListedPassOnce<Summary>(
        options,
        [](const Options& o) {
          EXPECT_TRUE(o.StatePath.empty() == o.Print);
          return Result<FakeStore>(FakeStore{{{"a", 1}, {"b", 2}}});
        },
        [](const Listed& r) { return r.ms; },
        [](const std::vector<Listed>& all, const Options& o) {
          std::vector<Listed> kept;
          for (const Listed& r : all) {
            if (o.keep.empty() || r.ID == o.keep) kept.push_back(r);
          }
          return kept;
        },
        [&](const std::string& path) -> Result<FakeState> {
          loaded = path;
          return FakeState{path};
        },
        [&](const FakeStore&, auto& opened, const Options& o, Collected<Summary>& got) {
          EXPECT_EQ(o.Write, false);
          EXPECT_EQ(opened.state->path, c.loaded);
          for (const Listed& r : opened.refs) run_with.push_back(r.ID);
          got.summary.sessions_changed = 7;
        });
    EXPECT_FALSE(out.error);
    EXPECT_EQ(run_with, c.run_with);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(out.summary.sessions, static_cast<int64_t>(c.run_with.size()));
    EXPECT_EQ(out.summary.sessions_changed, c.run_with.empty() ? 0 : 7);
  }
  // A store that cannot be opened ends the pass with its error.
  auto failed = ListedPassOnce<Summary>(
      Options{}, [](const Options&) { return Result<FakeStore>(Error("no store")); },
      [](const Listed& r) { return r.ms; },
      [](const std::vector<Listed>& all, const Options&) { return all; },
      [](const std::string&) -> Result<FakeState> { return FakeState{}; },
      [](const FakeStore&, auto&, const Options&, Collected<Summary>&) { ADD_FAILURE(); });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "no store");
}

// A pass over a listing that failed part-way opens over the recent sources
// with their cursor map present; with none to read, the listing's error is
// the pass's and no cursor file is read; a failed load ends it.
TEST(PassTest, OpenPartlyListedPass) {
  struct Listed {
    std::string ID;
    int64_t ms = 0;
  };
  struct MapState {
    std::optional<std::map<std::string, int>> sessions;
  };
  const std::optional<Error> partial = Error("list sessions: permission denied");
  const auto since = std::chrono::system_clock::time_point(std::chrono::milliseconds(10));
  const struct {
    const char* name;
    std::vector<Listed> listed;
    std::optional<Error> list_error;
    bool load_fails;
    std::vector<std::string> opened;  // empty: not opened
    int64_t sessions;
    bool loaded;
    const char* error;  // nullptr: none
  } cases[] = {
      // Newest first, as sessionwindow::Recent orders them.
      {"opens over the recent", {{"old", 5}, {"a", 20}, {"b", 30}}, partial, false, {"b", "a"}, 2,
       true, nullptr},
      {"none recent: the listing's error", {{"old", 5}}, partial, false, {}, 0, false,
       "list sessions: permission denied"},
      {"none at all", {}, std::nullopt, false, {}, 0, false, nullptr},
      {"load fails", {{"a", 20}}, std::nullopt, true, {}, 1, true, "bad cursor file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassOptions o;
    o.Since = since;
    bool loaded = false;
    Collected<Summary> out;
    auto opened = OpenPartlyListedPass<&MapState::sessions>(
        out, c.listed, c.list_error, o, [](const Listed& r) { return r.ms; },
        [&]() -> Result<MapState> {
          loaded = true;
          if (c.load_fails) return Error("bad cursor file");
          return MapState{};
        });
    EXPECT_EQ(out.summary.sessions, c.sessions);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(out.error ? out.error->Message() : "<none>", c.error ? c.error : "<none>");
    ASSERT_EQ(opened.has_value(), !c.opened.empty());
    if (!opened) continue;
    std::vector<std::string> ids;
    for (const Listed& r : opened->refs) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.opened);
    ASSERT_TRUE(opened->state && opened->state->sessions);
    EXPECT_TRUE(opened->begun);
  }
}

// A mapper's steps lend the caller's list for the step alone.
TEST(PassTest, MapperFrontSteps) {
  struct Impl {
    std::vector<int>* out_ = nullptr;
    void Start() { out_->push_back(0); }
    void Consume(int entry) { out_->push_back(entry); }
  };
  Impl impl;
  std::vector<int> got;
  StartInto(impl, &got);
  EXPECT_EQ(impl.out_, nullptr);
  ConsumeInto(impl, 7, &got);
  EXPECT_EQ(impl.out_, nullptr);
  EXPECT_EQ(got, (std::vector<int>{0, 7}));
}

}  // namespace
}  // namespace wispen::sessionsync
