// Tests of the kept summary view's state saved beside the log between
// runs: a run that starts from the state answers as a fresh read does,
// byte for byte, after appends, a rotation or a moved window; a state that
// no longer fits the log (or is not the user's, or cannot be saved) is
// never trusted.
#include "internal/endpoint/dashboard/view_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/state_lines_test.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace view_state_test {
namespace {

using state_lines::Prompt;
using state_lines::StateLine;
using state_lines::Tool;

std::string Loose(const std::string& ts, const std::string& action) {
  return R"({"timestamp":"2026-03-01T)" + ts + R"(Z","event":{"action":")" + action +
         R"(","severity":"high"},"harness":{"name":"codex"}})" + "\n";
}

// Sessions whose tool calls two channels recorded, a record without a
// session and a malformed line.
std::string FirstPart() {
  return Prompt("10:00:00", "a", "first prompt") + Tool("10:00:06", "a", "c1", "hook") +
         Prompt("10:01:00", "b", "other session") + Tool("10:00:07", "a", "c1", "transcript") +
         Loose("10:00:30", "policy.blocked") + Prompt("09:59:00", "b", "earlier in b") + "not json\n" +
         Prompt("10:02:00", "c", "third session");
}

std::string Appended() {
  return Prompt("10:03:00", "a", "second prompt") + Prompt("10:03:00", "a", "second prompt", "transcript") +
         Prompt("10:04:00", "d", "new one") + Tool("10:04:01", "d", "c9", "hook") +
         Tool("10:04:02", "d", "c9", "transcript") + "\n" + Loose("10:04:30", "alert.raised") +
         Prompt("10:05:00", "c", "more in c");
}

Time At(const std::string& ts) {
  auto t = morvellanobserve::ParseTimestamp("2026-03-01T" + ts + "Z");
  EXPECT_TRUE(t);
  return t ? *t : Time{};
}

// The kept views that save their state.
enum class View { kSummary, kEvents, kSessions };
constexpr View kViews[] = {View::kSummary, View::kEvents, View::kSessions};
const char* NameOf(View v) {
  switch (v) {
    case View::kSummary:
      return "summary";
    case View::kEvents:
      return "events";
    case View::kSessions:
      return "sessions";
  }
  return "";
}

class ViewStateTest : public state_lines::StateFileTest {
 public:
  View view = View::kSummary;
  // The state files of `v` beside the log.
  std::vector<fs::path> States(View v) const { return StatesOf(NameOf(v)); }
  fs::path State() const override { return OneOf(States(view)); }
  std::string Magic() const override { return "wispen view state\n"; }
  // Starts a case over for `v`: no log, no state.
  void Use(View v) {
    view = v;
    for (View w : kViews)
      for (const fs::path& p : States(w)) fs::remove(p);
    fs::remove(Log());
    fs::remove(Log().string() + ".1");
  }

  std::string Fresh(const fs::path& log, const EventQuery& q = {}) const {
    if (view == View::kSessions) {
      auto r = ReadSessions(log, q);
      EXPECT_TRUE(r) << r.error().Message();
      return r ? EncodeSessionResult(*r) : "";
    }
    if (view == View::kEvents) {
      auto r = ReadEvents(log, q);
      EXPECT_TRUE(r) << r.error().Message();
      return r ? EncodeEventResult(*r) : "";
    }
    auto r = ReadSummary(log, q);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? EncodeSummary(*r) : "";
  }
  // One run of the server: a kept view's first call (which starts from the
  // saved state when it fits), the view then going. `resumed` is whether
  // the call read on from the state.
  std::string Run(const fs::path& log, const EventQuery& q = {}, bool* resumed = nullptr) const {
    if (view == View::kSessions) {
      LiveSessions v(log, q);
      v.StartAt(q.since);
      auto r = v.Read();
      EXPECT_TRUE(r) << r.error().Message();
      if (resumed != nullptr) *resumed = v.Resumed();
      return r ? EncodeSessionResult(*r) : "";
    }
    if (view == View::kEvents) {
      LiveEvents v(log, q);
      v.StartAt(q.since);
      auto r = v.Read();
      EXPECT_TRUE(r) << r.error().Message();
      if (resumed != nullptr) *resumed = v.Resumed();
      return r ? EncodeEventResult(*r) : "";
    }
    LiveSummary v(log, q);
    v.StartAt(q.since);
    auto r = v.Read();
    EXPECT_TRUE(r) << r.error().Message();
    if (resumed != nullptr) *resumed = v.Resumed();
    return r ? EncodeSummary(*r) : "";
  }
};

TEST_F(ViewStateTest, RestartAfterAppendsAnswersAsAFreshRead) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    bool resumed = true;
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_FALSE(resumed);

    struct stat st {};
    ASSERT_EQ(::stat(State().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing appended: the run reads on from the state.
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);

    // Appends, an unfinished last line, then that line whole.
    Append(Appended());
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
    std::string tail = Prompt("10:06:00", "e", "half");
    tail.pop_back();
    Append(tail);
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    Append("\n" + Prompt("10:07:00", "a", "after the tail"));
    const std::string after = Run(Log(), {}, &resumed);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(after, Fresh(Log()));
    if (v == View::kSummary) {
      EXPECT_NE(after.find("\"active_sessions\":5"), std::string::npos) << after;
    } else if (v == View::kSessions) {
      EXPECT_NE(after.find("\"total_sessions\":5"), std::string::npos) << after;
    } else {
      EXPECT_NE(after.find("after the tail"), std::string::npos);
    }

    // A run of another query does not start from this one's state, and
    // answers as a fresh read of it.
    EventQuery q;
    q.harness = "claude_code";
    EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
    EXPECT_FALSE(resumed);
  }
}

// The summary and the session list hold every match whatever the limit:
// the state one limit saved serves a restart asked for any other limit
// (and, for the session list, any session state), with or without a
// window, answering byte for byte as a fresh read of that query.
TEST_F(ViewStateTest, OneStateServesEveryLimitOfTheSameRecords) {
  struct Asked {
    int64_t limit;
    const char* session_state;
  };
  const Asked asked[] = {{2000, ""}, {2, ""}, {1, ""}, {0, ""}, {400, "captured"}, {1, "empty"}, {3, "recurring"}};
  for (View v : {View::kSummary, View::kSessions}) {
    for (bool window : {false, true}) {
      SCOPED_TRACE(std::string(NameOf(v)) + (window ? " with a window" : ""));
      Use(v);
      testutil::WriteFileOrDie(Log(), FirstPart() + Appended());
      EventQuery first;
      first.limit = 500;
      if (window) first.since = At("09:00:00");
      bool resumed = true;
      ASSERT_EQ(Run(Log(), first, &resumed), Fresh(Log(), first));
      EXPECT_FALSE(resumed);
      for (const Asked& a : asked) {
        if (v == View::kSummary && *a.session_state != '\0') continue;
        SCOPED_TRACE(std::to_string(a.limit) + " " + a.session_state);
        EventQuery q = first;
        q.limit = a.limit;
        q.session_state = a.session_state;
        resumed = false;
        const std::string answer = Run(Log(), q, &resumed);
        EXPECT_EQ(answer, Fresh(Log(), q));
        EXPECT_TRUE(resumed);
        if (v == View::kSessions && a.limit == 2) {
          EXPECT_NE(answer.find("\"returned\":2"), std::string::npos) << answer;
        }
      }
      // One state serves them all.
      EXPECT_EQ(States(v).size(), 1u);
      // Appended records are read on from it for another limit too.
      Append(Prompt("10:09:00", "g", "after the restart"));
      EventQuery q = first;
      q.limit = 2;
      EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
      EXPECT_TRUE(resumed);
    }
  }
}

// A state of many pages, which a restart reads while it gives the pages
// read past back: every view and limit answers as a fresh read.
TEST_F(ViewStateTest, StateOfManyPagesAnswersAsAFreshRead) {
  std::string log;
  for (int s = 0; s < 2500; ++s) {
    const std::string id = "s" + std::to_string(s);
    char ts[16];
    std::snprintf(ts, sizeof ts, "%02d:%02d:%02d", 8 + s / 600, (s / 10) % 60, s % 60);
    log += Prompt(ts, id, "prompt of session " + id) + Tool(ts, id, "c" + id, "hook") +
           Tool(ts, id, "c" + id, "transcript") + Tool(ts, id, "d" + id, "hook") +
           Prompt(ts, id, "second prompt of " + id, "transcript");
    if (s % 100 == 0) log += Loose(ts, "policy.blocked") + "not json\n";
  }
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), log);
    EventQuery first;
    first.limit = 500;
    ASSERT_EQ(Run(Log(), first), Fresh(Log(), first));
    ASSERT_EQ(States(v).size(), 1u);
    // Large enough that the pages are given back as it is read.
    EXPECT_GT(fs::file_size(States(v)[0]), 2u << 20);
    for (int64_t limit : {2000, 500, 400}) {
      if (v == View::kEvents && limit != 500) continue;  // the events view keeps a state per limit
      SCOPED_TRACE(limit);
      EventQuery q = first;
      q.limit = limit;
      bool resumed = false;
      EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
      EXPECT_TRUE(resumed);
    }
  }
}

// A state is hashed before it is decoded and decoded as it is read again:
// a state file changed between the two readings is not trusted, and the
// view answers as a fresh read.
TEST_F(ViewStateTest, StateChangedWhileItIsReadIsReadAgainFresh) {
  const auto cases = state_lines::ChangesBetweenReadings([](size_t size) { return size - 2; }, 40);
  for (View v : kViews) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(NameOf(v)) + ": " + c.name);
      Use(v);
      testutil::WriteFileOrDie(Log(), FirstPart());
      ASSERT_EQ(Run(Log()), Fresh(Log()));
      Append(Appended());
      int calls = 0;
      logread::stateHashed = [&](const fs::path& p) {
        ++calls;
        c.change(p);
      };
      bool resumed = true;
      const std::string answer = Run(Log(), {}, &resumed);
      logread::stateHashed = nullptr;
      EXPECT_EQ(calls, 1);
      EXPECT_FALSE(resumed);
      EXPECT_EQ(answer, Fresh(Log()));
      // The state saved in its place is trusted again.
      EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
      EXPECT_TRUE(resumed);
    }
  }
}

// A restarted view holds the folds it read from its state set aside, as a
// view that read the log holds its quiet sessions' folds: they are read
// back when their sessions gain records, and every answer is a fresh
// read's.
TEST_F(ViewStateTest, FoldsReadFromAStateAreSetAsideAndReadBackWhenUsed) {
  // Folds of more than one row are set aside.
  detail::SetIdleFoldUses(detail::IdleFoldUses(), 1);
  std::string log;
  for (int s = 0; s < 30; ++s) {
    const std::string id = "s" + std::to_string(s), ts = "10:0" + std::to_string(s % 10) + ":00";
    log += Prompt(ts, id, "prompt of " + id) + Tool(ts, id, "c" + id, "hook") +
           Prompt(ts, id, "second prompt of " + id, "hook");
  }
  // Records that fold with rows of the set-aside folds (another channel's
  // copy of a tool call) and rows of their own.
  const std::string more = Tool("10:00:00", "s0", "cs0", "transcript") + Tool("10:05:00", "s5", "cs5", "transcript") +
                           Prompt("10:09:00", "s9", "a third prompt of s9");
  auto answers = [&](auto& view, auto encode) {
    auto r = view.Read();
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(view.Resumed());
    EXPECT_FALSE(morvellanobserve::testsupport::OpenFoldSpillDescriptors().empty());
    EXPECT_EQ(r ? encode(*r) : "", Fresh(Log()));
    Append(more);
    r = view.Read();
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r ? encode(*r) : "", Fresh(Log()));
  };
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), log);
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    ASSERT_TRUE(morvellanobserve::testsupport::OpenFoldSpillDescriptors().empty());
    if (v == View::kSessions) {
      LiveSessions view(Log(), {});
      answers(view, [](const SessionResult& r) { return EncodeSessionResult(r); });
    } else if (v == View::kEvents) {
      LiveEvents view(Log(), {});
      answers(view, [](const EventResult& r) { return EncodeEventResult(r); });
    } else {
      LiveSummary view(Log(), {});
      answers(view, [](const Summary& r) { return EncodeSummary(r); });
    }
  }
  detail::SetIdleFoldUses(0);
}

// A rotation that keeps every file read: the new live log alone is read,
// the records' identifiers naming the files' new numbers.
TEST_F(ViewStateTest, RotationReadsTheNewLiveLogOnly) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    fs::rename(Log(), Log().string() + ".1");
    testutil::WriteFileOrDie(Log(), Appended());
    bool resumed = false;
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
    Append(Prompt("10:08:00", "f", "later"));
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
  }
}

// A window whose start moved on between runs (a page's range moving with
// the clock): the sessions with a record it leaves out are counted again.
TEST_F(ViewStateTest, WindowStartMovedOnBetweenRuns) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart() + Appended());
    EventQuery q;
    q.since = At("09:00:00");
    ASSERT_EQ(Run(Log(), q), Fresh(Log(), q));
    for (const char* since : {"09:30:00", "10:00:10", "10:03:30"}) {
      SCOPED_TRACE(since);
      q.since = At(since);
      Append(Prompt("10:09:00", "a", std::string("at ") + since));
      bool resumed = false;
      EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
      EXPECT_TRUE(resumed);
    }
    // An earlier start than the state's reads everything again.
    q.since = At("09:00:00");
    bool resumed = true;
    EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
    EXPECT_FALSE(resumed);
  }
}

// A state that does not fit the log is dropped and the whole log read.
TEST_F(ViewStateTest, StateThatDoesNotFitIsRebuilt) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    auto cases =
        state_lines::Misfits<ViewStateTest>(Appended(), Prompt("10:00:00", "a", "x"), FirstPart());
    cases.push_back({"a byte changed", [](ViewStateTest& t) {
                       std::string s = testutil::ReadFileOrDie(t.State());
                       s[s.size() - 2] = static_cast<char>(s[s.size() - 2] ^ 0x01);
                       std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
                     }});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Use(v);
      fs::remove(Dir() / "elsewhere.state");
      testutil::WriteFileOrDie(Log(), FirstPart());
      ASSERT_EQ(Run(Log()), Fresh(Log()));
      ASSERT_TRUE(fs::exists(State()));
      c.change(*this);
      bool resumed = true;
      EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
      EXPECT_FALSE(resumed);
      // The state saved in its place fits.
      EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    }
  }
}

// A save that fails (a full disk) leaves no file behind and the answer
// right; the state saved before stays and still gives right answers.
TEST_F(ViewStateTest, FailedSave) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    {
      int calls = 0;
      testutil::Override full{detail::writeViewState, [&](const fs::path&, std::string_view) -> Status {
                                ++calls;
                                return sys::ErrnoError(ENOSPC, "write", "state");
                              }};
      EXPECT_EQ(Run(Log()), Fresh(Log()));
      EXPECT_GE(calls, 1);
      EXPECT_FALSE(fs::exists(State()));
    }
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    const std::string kept = testutil::ReadFileOrDie(State());
    Append(Appended());
    {
      testutil::Override full{detail::writeViewState, [](const fs::path&, std::string_view) -> Status {
                                return sys::ErrnoError(ENOSPC, "write", "state");
                              }};
      EXPECT_EQ(Run(Log()), Fresh(Log()));
      EXPECT_EQ(Run(Log()), Fresh(Log()));
    }
    EXPECT_EQ(testutil::ReadFileOrDie(State()), kept);
    bool resumed = false;
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(TempDir())) ++files;
    EXPECT_EQ(files, 2u);  // the log and its state, no temporary file
  }
}

// A state of a later version is neither trusted nor replaced.
TEST_F(ViewStateTest, LaterVersionIsLeftAsItIs) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    SetVersion(9);
    const std::string later = testutil::ReadFileOrDie(State());
    Append(Appended());
    bool resumed = true;
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_FALSE(resumed);
    EXPECT_EQ(testutil::ReadFileOrDie(State()), later);
  }
}

// A session shared in the log: the session list keeps its records for the
// sharing state and saves no state then; every view still answers as a
// fresh read, before and after a share is appended.
TEST_F(ViewStateTest, SharedSession) {
  const std::string share = StateLine("10:06:00", "a", "session.shared", "hook",
                                      R"("tool":{"name":"Bash"},"command":{"command":"wispen share a"})");
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    Append(share + Appended());
    EXPECT_EQ(Run(Log()), Fresh(Log()));
    Append(Prompt("10:08:00", "a", "after the share"));
    EXPECT_EQ(Run(Log()), Fresh(Log()));
    EXPECT_EQ(Run(Log()), Fresh(Log()));
  }
}

// Each query keeps a state of its own, the last few saved: a page's two
// queries both start from theirs, and many queries leave no more than
// kViewStatesKept states of a view.
TEST_F(ViewStateTest, StatesOfSeveralQueries) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    testutil::WriteFileOrDie(Log(), FirstPart());
    EventQuery a, b;
    b.harness = "codex";
    ASSERT_EQ(Run(Log(), a), Fresh(Log(), a));
    ASSERT_EQ(Run(Log(), b), Fresh(Log(), b));
    EXPECT_EQ(States(v).size(), 2u);
    Append(Appended());
    for (const EventQuery& q : {a, b}) {
      bool resumed = false;
      EXPECT_EQ(Run(Log(), q, &resumed), Fresh(Log(), q));
      EXPECT_TRUE(resumed);
    }
    for (const char* text : {"first", "second", "third", "fourth", "fifth"}) {
      EventQuery q;
      q.text = text;
      EXPECT_EQ(Run(Log(), q), Fresh(Log(), q));
    }
    EXPECT_EQ(States(v).size(), detail::kViewStatesKept);
  }
}

// A one-off read (no kept view) neither reads nor writes a state, and no
// log writes none.
TEST_F(ViewStateTest, OneOffReadsAndMissingLogSaveNothing) {
  for (View v : kViews) {
    SCOPED_TRACE(NameOf(v));
    Use(v);
    EXPECT_EQ(Run(Log()), Fresh(Log()));
    EXPECT_FALSE(fs::exists(State()));
    testutil::WriteFileOrDie(Log(), FirstPart());
    EXPECT_FALSE(Fresh(Log()).empty());
    EXPECT_FALSE(fs::exists(State()));
  }
}

// As an ordinary user: the view saves its state as that user's own and
// reads on from it, and a state of another user's beside the log (root's
// here) is neither trusted nor kept in the way. Run in a child process
// that has dropped root, over a folder of that user's.
TEST(ViewStateUserTest, AnOrdinaryUsersViewSavesItsOwnAndDistrustsAnothers) {
  constexpr uid_t kUser = 65534;
  char tmpl[] = "/tmp/wispen-view-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path log = dir / "runtime.jsonl";
  testutil::WriteFileOrDie(log, FirstPart());
  {
    // root's state of the same query.
    LiveSummary v(log, EventQuery{});
    ASSERT_TRUE(v.Read());
  }
  fs::path root_state;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("runtime.jsonl.summary-view-")) root_state = e.path();
  ASSERT_FALSE(root_state.empty());
  ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(log.c_str(), kUser, kUser), 0);
  const std::string fresh = [&] {
    auto r = ReadSummary(log, EventQuery{});
    return r ? EncodeSummary(*r) : std::string();
  }();
  ASSERT_FALSE(fresh.empty());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::geteuid() != kUser) ::_exit(10);
    auto run = [&](bool& resumed) {
      LiveSummary v(log, EventQuery{});
      auto r = v.Read();
      resumed = v.Resumed();
      return r ? EncodeSummary(*r) : std::string();
    };
    bool resumed = true;
    if (run(resumed) != fresh || resumed) ::_exit(11);  // root's state is not this user's
    struct stat st {};
    if (::stat(root_state.c_str(), &st) != 0 || st.st_uid != kUser || (st.st_mode & 0777) != 0600) ::_exit(12);
    std::ofstream(log, std::ios::app) << Appended();
    const std::string more = run(resumed);
    if (!resumed) ::_exit(13);
    auto whole = ReadSummary(log, EventQuery{});
    if (!whole || EncodeSummary(*whole) != more) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user; 11: root's state trusted; 12: not saved as the user's; "
                                        "13: not read on; 14: not a fresh read's answer";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Reading a state back never runs past its end, whatever it holds.
TEST(ViewStateReaderTest, CutOrOversizedValuesFail) {
  detail::StateWriter w;
  w.U(300);
  w.I(-5);
  w.S("text");
  w.T(Time{1700000000, 5, 3600});
  const std::string whole = w.bytes();
  {
    detail::StateReader r(whole);
    EXPECT_EQ(r.U(), 300u);
    EXPECT_EQ(r.I(), -5);
    EXPECT_EQ(r.S(), "text");
    const Time t = r.T();
    EXPECT_EQ(t.unix_seconds, 1700000000);
    EXPECT_EQ(t.offset_seconds, 3600);
    EXPECT_TRUE(r.Done());
  }
  for (size_t n = 0; n < whole.size(); ++n) {
    detail::StateReader r(std::string_view(whole).substr(0, n));
    r.U();
    r.I();
    r.S();
    r.T();
    EXPECT_FALSE(r.ok()) << n;
  }
  detail::StateWriter big;
  big.U(1000);  // a count of more items than bytes left
  detail::StateReader r(big.bytes());
  EXPECT_EQ(r.Count(), 0u);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace view_state_test
}  // namespace wispen::endpoint::dashboard
