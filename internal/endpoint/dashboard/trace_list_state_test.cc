// Tests of the trace list's fold kept beside the log between runs: a run
// after appends answers as a fresh fold does, byte for byte, and a state
// that no longer fits the log (or is not the user's, or cannot be saved) is
// never trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/endpoint/dashboard/state_lines_test.h"
#include "internal/endpoint/dashboard/traces.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace {

using state_lines::Prompt;
using state_lines::StateLine;
using state_lines::Tool;

std::string Usage(const std::string& ts, const std::string& session, const std::string& response,
                  const std::string& method, int input) {
  return StateLine(ts, session, "token.usage", method,
                   R"("model":"claude-sonnet-4-5","gen_ai":{"usage":{"input_tokens":)" +
                       std::to_string(input) + R"(,"output_tokens":7},"response":{"id":")" +
                       response + R"("}})");
}

// Sessions with prompts, tool calls and usage recorded by two channels, a
// trace out of time order, and a malformed line.
std::string FirstPart() {
  return Prompt("10:00:00", "a", "first prompt") + Usage("10:00:05", "a", "r1", "hook", 100) +
         Tool("10:00:06", "a", "c1", "hook") + Prompt("10:01:00", "b", "other session") +
         Tool("10:00:07", "a", "c1", "transcript") + Usage("10:00:05", "a", "r1", "poll", 100) +
         Prompt("09:59:00", "b", "earlier in b") + "not json\n" +
         Prompt("10:02:00", "c", "third session");
}

std::string Appended() {
  return Prompt("10:03:00", "a", "second prompt") + Usage("10:03:05", "a", "r2", "hook", 40) +
         Prompt("10:03:00", "a", "second prompt", "transcript") + Prompt("10:04:00", "d", "new one") +
         Tool("10:04:01", "d", "c9", "hook") + Tool("10:04:02", "d", "c9", "transcript") +
         "\n" + Prompt("10:05:00", "c", "more in c");
}

class TraceListStateTest : public testutil::TempHomeTest {
 public:
  fs::path Dir() const { return TempDir(); }
  fs::path Log() const { return TempDir() / "runtime.jsonl"; }
  fs::path State() const { return TraceListStatePath(Log()); }

  static std::string Fresh(const fs::path& log) {
    auto r = ReadTraceList(log, TraceQuery{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? EncodeTraceList(*r) : "";
  }
  static std::string Saved(const fs::path& log, TraceQuery q = {}) {
    auto r = ReadTraceListSaved(log, std::move(q));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? EncodeTraceList(*r) : "";
  }
  void Append(const std::string& text) const {
    std::ofstream out(Log(), std::ios::app | std::ios::binary);
    out << text;
  }
  // Gives every saved trace another title, so that an answer built on the
  // state shows it.
  void TamperTitles() const {
    std::string s = testutil::ReadFileOrDie(State());
    std::string from = "\"title\": \"";
    size_t n = 0;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.insert(at + from.size(), "TAMPERED ");
      ++n;
    }
    ASSERT_GT(n, 0u);
    std::ofstream(State(), std::ios::trunc | std::ios::binary) << s;
    ::chmod(State().c_str(), 0600);
  }
};

TEST_F(TraceListStateTest, RestartAfterAppendsAnswersAsAFreshFold) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  const std::string first = Saved(Log());
  EXPECT_EQ(first, Fresh(Log()));
  EXPECT_NE(first.find("first prompt"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string state = testutil::ReadFileOrDie(State());
  EXPECT_EQ(state.rfind("{\n  \"version\": 2,\n", 0), 0u) << state.substr(0, 80);
  EXPECT_NE(state.find("\"last_block_sha256\": \""), std::string::npos);

  // The next run starts from the state: a title changed in it shows.
  TamperTitles();
  EXPECT_NE(Saved(Log()).find("TAMPERED"), std::string::npos);

  // Appends: the answer equals a fresh fold of the whole log, also on the
  // run after that (the state saved again), and with nothing appended.
  fs::remove(State());
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  Append(Appended());
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  Append(Prompt("10:06:00", "e", "last"));
  const std::string after = Saved(Log());
  EXPECT_EQ(after, Fresh(Log()));
  EXPECT_NE(after.find("\"last\""), std::string::npos);

  // A query with a filter or a text folds the log as before.
  TraceQuery q;
  q.events.text = "other";
  auto filtered = ReadTraceList(Log(), q);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(Saved(Log(), q), EncodeTraceList(*filtered));
}

// A state that does not fit the log is dropped and the whole log folded:
// the titles changed in the state never show.
TEST_F(TraceListStateTest, StateThatDoesNotFitIsRebuilt) {
  struct Case {
    const char* name;
    std::function<void(TraceListStateTest&)> change;
  } cases[] = {
      {"rotated",
       [](TraceListStateTest& t) {
         fs::rename(t.Log(), t.Log().string() + ".1");
         testutil::WriteFileOrDie(t.Log(), Appended());
       }},
      {"truncated", [](TraceListStateTest& t) { testutil::WriteFileOrDie(t.Log(), Prompt("10:00:00", "a", "x")); }},
      {"edited in place",
       [](TraceListStateTest& t) {
         state_lines::EditInPlace(t.Log(), FirstPart());
         t.Append(Appended());
       }},
      {"older version",
       [](TraceListStateTest& t) {
         std::string s = testutil::ReadFileOrDie(t.State());
         s.replace(s.find("\"version\": 2"), 12, "\"version\": 1");
         std::ofstream(t.State(), std::ios::trunc) << s;
       }},
      {"unreadable", [](TraceListStateTest& t) { std::ofstream(t.State(), std::ios::trunc) << "{\"version\": 1, "; }},
      {"channels not a fold",
       [](TraceListStateTest& t) {
         std::string s = testutil::ReadFileOrDie(t.State());
         size_t at = s.find("\"channels\": \"");
         ASSERT_NE(at, std::string::npos);
         s.replace(at + 13, 4, "AAAA");
         std::ofstream(t.State(), std::ios::trunc) << s;
       }},
      {"another user's",
       [](TraceListStateTest& t) { ASSERT_EQ(::chown(t.State().c_str(), 12345, 12345), 0); }},
      {"writable by others", [](TraceListStateTest& t) { ::chmod(t.State().c_str(), 0622); }},
      {"a link", [](TraceListStateTest& t) {
         fs::rename(t.State(), t.Dir() / "elsewhere.json");
         fs::create_symlink(t.Dir() / "elsewhere.json", t.State());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(State());
    fs::remove(Log().string() + ".1");
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Saved(Log()), Fresh(Log()));
    TamperTitles();
    c.change(*this);
    const std::string got = Saved(Log());
    EXPECT_EQ(got.find("TAMPERED"), std::string::npos);
    EXPECT_EQ(got, Fresh(Log()));
  }
}

// A record appended out of time order to a trace the state holds: the
// whole log is folded again, and the state after that is right too.
TEST_F(TraceListStateTest, OutOfOrderAppendToASavedTrace) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  Append(Prompt("09:00:00", "a", "much earlier") + Prompt("09:30:00", "zz", "new and early") +
         Prompt("09:20:00", "zz", "earlier still"));
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  Append(Appended());
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
}

// How often `text` holds `word`.
size_t CountOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// `text` without the marks TamperTitles put in.
std::string Untampered(std::string text) {
  const std::string mark = "TAMPERED ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  return text;
}

// A record appended out of time order to a trace the state holds folds
// that trace again from its saved places and the log, the other traces
// standing as saved (their changed titles still show, and nothing else
// differs from a fresh fold); so does the state saved after that, and the
// live log's unfinished last line when it comes out of order.
TEST_F(TraceListStateTest, OutOfOrderAppendFoldsIntoTheSavedState) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  TamperTitles();
  const size_t tampered = CountOf(Saved(Log()), "TAMPERED");
  ASSERT_GE(tampered, 3u);

  struct Step {
    const char* name;
    std::string append;
    size_t refolded;  // traces whose changed title the step takes away
  } steps[] = {
      {"an earlier record of a", Prompt("09:00:00", "a", "much earlier"), 1},
      {"a record of c between two it has", Prompt("10:01:30", "c", "between"), 1},
      {"in order", Prompt("10:07:00", "b", "in order"), 0},
      {"a again, from places of two runs", Usage("09:00:01", "a", "r7", "hook", 5), 0},
      {"two traces at once", Prompt("09:00:02", "b", "early b") + Prompt("10:01:40", "c", "early c"), 1},
  };
  size_t expected = tampered;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Append(step.append);
    const std::string got = Saved(Log());
    expected -= step.refolded;
    EXPECT_EQ(CountOf(got, "TAMPERED"), expected);
    EXPECT_EQ(Untampered(got), Fresh(Log()));
    EXPECT_EQ(Saved(Log()), got);  // from the state saved just now
  }

  // The unfinished last line out of order in a saved trace counts for this
  // answer only (that trace folds again, the others stand as saved); once
  // whole it is saved.
  TamperTitles();
  const size_t again = CountOf(Saved(Log()), "TAMPERED");
  std::string tail = Prompt("08:00:00", "d-none", "x") + Prompt("08:00:00", "a", "half written");
  tail.pop_back();
  Append(tail);
  std::string got = Saved(Log());
  EXPECT_EQ(CountOf(got, "TAMPERED"), again - 1);
  EXPECT_EQ(Untampered(got), Fresh(Log()));
  EXPECT_EQ(Saved(Log()), got);
  Append("\n");
  got = Saved(Log());
  EXPECT_EQ(CountOf(got, "TAMPERED"), again - 1);
  EXPECT_EQ(Untampered(got), Fresh(Log()));
  EXPECT_EQ(Saved(Log()), got);
}

// A saved place that no longer holds its record (the file was changed
// before its last block, where the hash does not see it) is never
// trusted: the whole log is folded again.
TEST_F(TraceListStateTest, SavedPlaceThatNoLongerHoldsItsRecord) {
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += Prompt("08:00:00", "f", "filler prompt number " + std::to_string(100 + i));
  const std::string head = Prompt("07:00:00", "a", "first of a");
  testutil::WriteFileOrDie(Log(), head + filler + FirstPart());
  ASSERT_GT(filler.size(), 4096u);
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  TamperTitles();
  // The first line stops being JSON; its size stays.
  {
    std::fstream f(Log(), std::ios::in | std::ios::out | std::ios::binary);
    f.write("X", 1);
  }
  Append(Prompt("06:00:00", "a", "earliest"));
  const std::string got = Saved(Log());
  EXPECT_EQ(got.find("TAMPERED"), std::string::npos);
  EXPECT_EQ(got, Fresh(Log()));
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
}

// The live log's last line without its newline counts as a fresh fold
// counts it, and is read again once it is whole.
TEST_F(TraceListStateTest, UnfinishedLastLine) {
  std::string tail = Prompt("10:09:00", "a", "half written");
  tail.pop_back();
  testutil::WriteFileOrDie(Log(), FirstPart() + tail);
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  Append("\n" + Appended());
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  Append(R"({"timestamp":"2026-03-01T10:0)");
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
}

// A save that fails (a full disk) leaves no file behind and the answer
// right; the state saved before still gives right answers.
TEST_F(TraceListStateTest, FailedSave) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  {
    int calls = 0;
    testutil::Override full{writeTraceListState, [&](const fs::path&, std::string_view) -> Status {
                              ++calls;
                              return sys::ErrnoError(ENOSPC, "write", "state");
                            }};
    EXPECT_EQ(Saved(Log()), Fresh(Log()));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(State()));
  }
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  const std::string kept = testutil::ReadFileOrDie(State());
  Append(Appended());
  {
    testutil::Override full{writeTraceListState, [](const fs::path&, std::string_view) -> Status {
                              return sys::ErrnoError(ENOSPC, "write", "state");
                            }};
    EXPECT_EQ(Saved(Log()), Fresh(Log()));
    EXPECT_EQ(Saved(Log()), Fresh(Log()));
  }
  EXPECT_EQ(testutil::ReadFileOrDie(State()), kept);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(TempDir())) ++files;
  EXPECT_EQ(files, 2u);  // the log and its state, no temporary file
}

// A state of a later version is neither trusted nor replaced.
TEST_F(TraceListStateTest, LaterVersionIsLeftAsItIs) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  ASSERT_EQ(Saved(Log()), Fresh(Log()));
  TamperTitles();
  std::string s = testutil::ReadFileOrDie(State());
  s.replace(s.find("\"version\": 2"), 12, "\"version\": 9");
  std::ofstream(State(), std::ios::trunc) << s;
  Append(Appended());
  const std::string got = Saved(Log());
  EXPECT_EQ(got.find("TAMPERED"), std::string::npos);
  EXPECT_EQ(got, Fresh(Log()));
  EXPECT_EQ(testutil::ReadFileOrDie(State()), s);
}

// No log at all: an empty answer, and no state written.
TEST_F(TraceListStateTest, MissingLog) {
  EXPECT_EQ(Saved(Log()), Fresh(Log()));
  EXPECT_FALSE(fs::exists(State()));
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
