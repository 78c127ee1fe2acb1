// Tests of the kept token report's state saved beside the log between runs:
// a run that starts from the state answers as a fresh report does, byte for
// byte, after appends, an unfinished last line, a rotation or with a window;
// a state that no longer fits the log (or is not the user's, or cannot be
// saved) is never trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/dashboard/state_lines_test.h"
#include "internal/endpoint/dashboard/view_state.h"
#include "internal/tokens/tokens.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::dashboard {
namespace token_view_state_test {
namespace {

using state_lines::Prompt;
using state_lines::StateLine;

// A usage record of `session` on channel `method`, of request `request`
// (none when empty), with a user when `user` is set.
std::string Usage(const std::string& ts, const std::string& session, const std::string& method, int tokens,
                  const std::string& request = "", const std::string& model = "claude-sonnet-4-5") {
  std::string gen_ai = R"("gen_ai":{)";
  if (!request.empty()) gen_ai += R"("response":{"id":")" + request + R"("},)";
  gen_ai += R"("usage":{"input_tokens":)" + std::to_string(tokens) + R"(,"output_tokens":)" +
            std::to_string(tokens / 10) + R"(,"cache_read_input_tokens":)" + std::to_string(tokens * 3) + "}}";
  return StateLine(ts, session, "token.usage", method,
                   R"("endpoint":{"hostname":"vm"},"model":")" + model + R"(",)" + gen_ai);
}

std::string Context(const std::string& ts, const std::string& session, const std::string& user) {
  return StateLine(ts, session, "session.context", "hook",
                   R"("endpoint":{"hostname":"vm"},"user":{"name":")" + user + R"("})");
}

// Sessions whose requests a hook and a poll both recorded (the poll's
// copies are left out), a session's user, a record of no session, a
// record without usage and a malformed line.
std::string FirstPart() {
  return Context("09:59:00", "a", "ann") + Usage("10:00:00", "a", "hook", 100, "r1") +
         Usage("10:00:30", "a", "poll", 100, "r1") + Usage("10:01:00", "b", "transcript", 70) +
         R"({"timestamp":"2026-03-01T10:01:30Z","event":{"action":"token.usage"},"harness":{"name":"codex"},)"
         R"("model":"gpt-5","gen_ai":{"usage":{"input_tokens":9,"output_tokens":1}}})"
         "\n" +
         "not json\n" + Prompt("10:02:00", "c", "third session") + Usage("10:02:10", "c", "hook", 40, "r7", "gpt-5");
}

std::string Appended() {
  return Usage("10:03:00", "a", "hook", 200, "r2") + Usage("10:03:20", "a", "poll", 200, "r2") +
         Context("10:04:00", "d", "dan") + Usage("10:04:01", "d", "hook", 55, "r9") + "\n" +
         Usage("10:05:00", "c", "transcript", 12) + Prompt("10:05:30", "b", "more in b");
}

Time At(const std::string& ts) {
  auto t = morvellanobserve::ParseTimestamp("2026-03-01T" + ts + "Z");
  EXPECT_TRUE(t);
  return t ? *t : Time{};
}

// The records the token route reads: those with usage, slim.
TokenReadOptions Slim() {
  TokenReadOptions slim;
  slim.keep = tokens::CarriesUsage;
  slim.slim = tokens::SlimForUsage;
  return slim;
}

EventQuery Every() {
  EventQuery q;
  q.unlimited = true;
  return q;
}

// The report a fresh read of the whole log gives for `options`.
std::string Fresh(const fs::path& log, const tokens::AggregateOptions& options = {}) {
  int64_t other = 0;
  TokenReadOptions once = Slim();
  once.dropped = [&](const Event& e) {
    if (tokens::CountsInReport(e, "", options)) ++other;
  };
  tokens::ReportBuilder builder(options, "", true);
  auto st = StreamTokenReport(log, Every(), once, builder);
  EXPECT_TRUE(st) << st.error().Message();
  tokens::AggregateOptions answer = options;
  answer.OtherEvents = other;
  auto r = builder.Finish(answer);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? json::Encode(tokens::ReportJSON(*r)) : "";
}

class TokenViewStateTest : public state_lines::StateFileTest {
 public:
  std::vector<fs::path> States() const { return StatesOf("tokens"); }
  fs::path State() const override { return OneOf(States()); }
  std::string Magic() const override { return "wispen view state with tail\n"; }
  void Clear() {
    for (const fs::path& p : States()) fs::remove(p);
    fs::remove(Log());
    fs::remove(Log().string() + ".1");
    fs::remove(Dir() / "elsewhere.state");
  }
  // One run of the server: a kept report's first call (which starts from
  // the saved state when it fits), over the session `scope` when set, the
  // view then going. `resumed` is whether the call read on from the state.
  static std::string Run(const fs::path& log, const tokens::AggregateOptions& options = {},
                         bool* resumed = nullptr) {
    LiveTokens v(log, Every(), options, Slim());
    auto r = v.Read(options);
    EXPECT_TRUE(r) << r.error().Message();
    if (resumed != nullptr) *resumed = v.Resumed();
    return r ? json::Encode(tokens::ReportJSON(*r)) : "";
  }
};

TEST_F(TokenViewStateTest, RestartAnswersAsAFreshRead) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  bool resumed = true;
  const std::string first = Run(Log(), {}, &resumed);
  EXPECT_EQ(first, Fresh(Log()));
  EXPECT_FALSE(resumed);
  EXPECT_NE(first.find("\"input_tokens\":219"), std::string::npos) << first;  // the poll's copy left out

  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing appended: the run reads on from the state.
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);

  // Appends, to kept sessions and a new one.
  Append(Appended());
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);

  // Windows and a bucket width the saved report was not made with.
  for (const char* since : {"10:00:10", "10:03:10", "11:00:00"}) {
    SCOPED_TRACE(since);
    tokens::AggregateOptions o;
    o.Since = At(since);
    o.Bucket = std::chrono::minutes(1);
    EXPECT_EQ(Run(Log(), o, &resumed), Fresh(Log(), o));
    EXPECT_TRUE(resumed);
  }

  // An unfinished last line that carries usage, then that line whole.
  std::string tail = Usage("10:06:00", "e", "hook", 33, "r11");
  tail.pop_back();
  Append(tail);
  EXPECT_EQ(Run(Log()), Fresh(Log()));
  Append("\n" + Usage("10:07:00", "a", "hook", 5, "r12"));
  const std::string after = Run(Log(), {}, &resumed);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(after, Fresh(Log()));
  EXPECT_NE(after.find("\"key\":\"e\""), std::string::npos) << after;

  // A report over one session keeps a state of its own.
  tokens::AggregateOptions one;
  one.SessionID = "a";
  EXPECT_EQ(Run(Log(), one, &resumed), Fresh(Log(), one));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(States().size(), 2u);
  Append(Usage("10:08:00", "a", "hook", 6, "r13"));
  EXPECT_EQ(Run(Log(), one, &resumed), Fresh(Log(), one));
  EXPECT_TRUE(resumed);
}

// A kept view saves its state after it answers, beside its next reads: a
// call right after the first (its save still being made), after an append
// and with a window, answers as a fresh read; the state left when the view
// goes fits the log and a restart reads on from it.
TEST_F(TokenViewStateTest, CallsWhileTheStateIsSavedAnswerAsAFreshRead) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  {
    LiveTokens v(Log(), Every(), {}, Slim());
    auto first = v.Read({});
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*first)), Fresh(Log()));
    Append(Appended());
    tokens::AggregateOptions o;
    o.Since = At("10:03:10");
    auto next = v.Read(o);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*next)), Fresh(Log(), o));
    EXPECT_TRUE(v.Resumed());
    auto again = v.Read({});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*again)), Fresh(Log()));
  }
  bool resumed = false;
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);
}

// Records at one instant are placed by their sequence, not by their line,
// when the first read decodes its lines on several threads as when it
// decodes them one by one: a session's model declaration with the lower
// sequence, written after a context-only record of that session, still
// gives that record its model.
TEST_F(TokenViewStateTest, FirstReadOnSeveralThreadsPlacesRecordsBySequence) {
  auto line = [](int sequence, const std::string& extra) {
    return R"({"timestamp":"2026-03-01T10:00:00Z","sequence":)" + std::to_string(sequence) +
           R"(,"event":{"action":"token.usage"},"harness":{"name":")" +
           std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kClaudeCode)) +
           R"(","collection_method":"transcript"},"session":{"id":"s"},"endpoint":{"hostname":"vm"},)" +
           extra + "}\n";
  };
  const std::string log = line(2, R"("gen_ai":{"context":{"used_tokens":500,"limit_tokens":1000}})") +
                          line(1, R"("model":"gpt-5")") + Usage("10:01:00", "s", "transcript", 40);
  testutil::WriteFileOrDie(Log(), log);
  const std::string fresh = Fresh(Log());
  EXPECT_NE(fresh.find(R"("max_input_tokens":500,"max_ratio":0.5,"model":"gpt-5")"), std::string::npos) << fresh;
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    Clear();  // a first read: no saved state
    testutil::WriteFileOrDie(Log(), log);
    detail::SetViewReadJobs(jobs, 64);
    EXPECT_EQ(Run(Log()), fresh);
    detail::SetViewReadJobs(0);
  }
}

// A rotation that keeps every file read: the new live log alone is read.
TEST_F(TokenViewStateTest, RotationReadsTheNewLiveLogOnly) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  ASSERT_EQ(Run(Log()), Fresh(Log()));
  fs::rename(Log(), Log().string() + ".1");
  testutil::WriteFileOrDie(Log(), Appended());
  bool resumed = false;
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);
  Append(Usage("10:08:00", "f", "hook", 8, "r20"));
  EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
  EXPECT_TRUE(resumed);
}

// A state that does not fit the log is dropped and the whole log read.
TEST_F(TokenViewStateTest, StateThatDoesNotFitIsRebuilt) {
  auto cases = state_lines::Misfits<TokenViewStateTest>(Appended(), Usage("10:00:00", "a", "hook", 1),
                                                        FirstPart());
  cases.push_back({"a byte of the body changed", [](TokenViewStateTest& t) {
                     // Past the header: the magic, the version, the hash and
                     // the body's length.
                     std::string s = testutil::ReadFileOrDie(t.State());
                     const size_t at = std::string("wispen view state with tail\n").size() + 80;
                     ASSERT_LT(at, s.size());
                     s[at] = static_cast<char>(s[at] ^ 0x01);
                     std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
                   }});
  cases.push_back({"a byte of the records changed", [](TokenViewStateTest& t) {
                     // The records are read from the state only when a
                     // session needs them again: the appends to each
                     // session do.
                     std::string s = testutil::ReadFileOrDie(t.State());
                     s[s.size() - 2] = static_cast<char>(s[s.size() - 2] ^ 0x01);
                     std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
                     t.Append(Appended() + Usage("10:09:00", "b", "hook", 4, "r30"));
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    ASSERT_TRUE(fs::exists(State()));
    c.change(*this);
    bool resumed = true;
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_FALSE(resumed);
    // The state saved in its place fits.
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
  }
}

// The report's state is hashed before it is decoded and decoded as it is
// read again: a state changed between the two readings is not trusted,
// and the report is a fresh read's.
TEST_F(TokenViewStateTest, StateChangedWhileItIsReadIsRebuilt) {
  const auto cases = state_lines::ChangesBetweenReadings(
      [](size_t) { return std::string("wispen view state with tail\n").size() + 80; }, 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    testutil::WriteFileOrDie(Log(), FirstPart());
    ASSERT_EQ(Run(Log()), Fresh(Log()));
    ASSERT_TRUE(fs::exists(State()));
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
    EXPECT_EQ(Run(Log(), {}, &resumed), Fresh(Log()));
    EXPECT_TRUE(resumed);
  }
}

// A save that fails (a full disk) leaves no file behind and the answer
// right; the state saved before stays and still gives right answers.
TEST_F(TokenViewStateTest, FailedSave) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  auto full = [](const fs::path&, std::string_view) -> Status { return sys::ErrnoError(ENOSPC, "write", "state"); };
  {
    testutil::Override guard{detail::writeViewState, full};
    EXPECT_EQ(Run(Log()), Fresh(Log()));
    EXPECT_FALSE(fs::exists(State()));
  }
  ASSERT_EQ(Run(Log()), Fresh(Log()));
  const std::string kept = testutil::ReadFileOrDie(State());
  Append(Appended());
  {
    testutil::Override guard{detail::writeViewState, full};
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

// A state of a later version is neither trusted nor replaced.
TEST_F(TokenViewStateTest, LaterVersionIsLeftAsItIs) {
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

// Read options a state cannot name (a caller's own filter) save nothing.
TEST_F(TokenViewStateTest, OtherReadOptionsSaveNothing) {
  testutil::WriteFileOrDie(Log(), FirstPart());
  TokenReadOptions own;
  own.keep = [](const Event& e) { return tokens::CarriesUsage(e); };
  {
    LiveTokens v(Log(), Every(), {}, own);
    ASSERT_TRUE(v.Read({}));
  }
  EXPECT_TRUE(States().empty());
}

// As an ordinary user: the report saves its state as that user's own and
// reads on from it, and root's state beside the log is not trusted. Run in
// a child process that has dropped root, over a folder of that user's.
TEST(TokenViewStateUserTest, AnOrdinaryUsersReportSavesItsOwnAndDistrustsAnothers) {
  constexpr uid_t kUser = 65534;
  char tmpl[] = "/tmp/wispen-token-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path log = dir / "runtime.jsonl";
  testutil::WriteFileOrDie(log, FirstPart());
  ASSERT_FALSE(TokenViewStateTest::Run(log).empty());  // root's state of the same report
  fs::path root_state;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("runtime.jsonl.tokens-view-")) root_state = e.path();
  ASSERT_FALSE(root_state.empty());
  ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(log.c_str(), kUser, kUser), 0);
  const std::string fresh = Fresh(log);
  ASSERT_FALSE(fresh.empty());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::geteuid() != kUser) ::_exit(10);
    auto run = [&](bool& resumed) {
      LiveTokens v(log, Every(), {}, Slim());
      auto r = v.Read({});
      resumed = v.Resumed();
      return r ? json::Encode(tokens::ReportJSON(*r)) : std::string();
    };
    bool resumed = true;
    if (run(resumed) != fresh || resumed) ::_exit(11);
    struct stat st {};
    if (::stat(root_state.c_str(), &st) != 0 || st.st_uid != kUser || (st.st_mode & 0777) != 0600) ::_exit(12);
    std::ofstream(log, std::ios::app) << Appended();
    const std::string more = run(resumed);
    if (!resumed) ::_exit(13);
    if (more != Fresh(log)) ::_exit(14);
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

}  // namespace
}  // namespace token_view_state_test
}  // namespace wispen::endpoint::dashboard
