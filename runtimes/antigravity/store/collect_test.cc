#include "runtimes/antigravity/store/collect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/antigravity/store/collect_json.h"
#include "runtimes/antigravity/store/fixture_test.h"

namespace wispen::antigravitysession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

// 2024-05-01T10:10:00Z, ten minutes after the sample's first step.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714558200));

class AntigravityCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("APPDATA", std::nullopt);
    brain_ = Home() / ".gemini" / "antigravity-cli" / "brain";
    gen_db_ = Home() / ".gemini" / "antigravity-cli" / "conversations" / "C1.db";
    log_ = TempDir() / "runtime.jsonl";
    opts_.StatePath = DefaultStatePath();
    opts_.LogPath = log_.string();
    opts_.Write = true;
    opts_.UserMode = true;
  }

  void Put(const std::string& id, const std::string& text,
           std::chrono::system_clock::time_point mtime = kNow - std::chrono::hours(1)) {
    const fs::path p = fixture::Transcript(brain_, id);
    testutil::WriteFileOrDie(p, text);
    fixture::SetMTime(p, mtime);
  }

  sessionsync::Collected<SummaryResult> Pass() { return CollectOnce(opts_); }

  std::vector<json::Value> Logged(const fs::path& log) const {
    return sessionsync::testsupport::LoggedEvents(log);
  }
  std::vector<json::Value> Logged() const { return Logged(log_); }

  static std::string Get(const json::Value& v, std::initializer_list<const char*> path) {
    return sessionsync::testsupport::MemberAt(v, path);
  }

  Cursor CursorOf(const std::string& id) {
    auto st = LoadState(opts_.StatePath);
    EXPECT_TRUE(st);
    if (!st || st->sessions->count(id) == 0) return Cursor{-1, -1, -1, false};
    return st->sessions->at(id);
  }

  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& e : Logged()) out.push_back(Get(e, {"event", "action"}));
    return out;
  }

  fs::path brain_, gen_db_, log_;
  CollectOptions opts_;
  testutil::Override<sys::Clock> clock_{sys::Now, [] { return kNow; }};
};

const int64_t kHourAgoMS = (1714558200 - 3600) * int64_t{1000};

TEST_F(AntigravityCollectTest, MapsAConversationOnceWithStableIds) {
  Put("C1", fixture::kC1);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":7,"errors":0,)"
            R"("malformed_lines":0,"events_suppressed_live":0,"events_retained":7,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  auto ev = Logged();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"session.started", "C1:session.started"},
      {"prompt.submitted", "C1:step.0:1:prompt.submitted"},
      {"agent.reasoning", "C1:step.1:1:agent.reasoning"},
      {"agent.message", "C1:step.1:2:agent.message"},
      {"tool.invoked", "C1:step.1:3:tool.invoked"},
      {"token.usage", "C1:step.1:4:token.usage"},
      {"command.executed", "C1:step.2:1:command.executed"}};
  sessionsync::testsupport::ExpectPolledEvents(ev, want, fixture::Uuid5, "antigravity_cli", "C1");
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(Get(ev[0], {"timestamp"}), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(Get(ev[1], {"prompt", "text"}), "list files");
  EXPECT_EQ(Get(ev[4], {"tool", "command"}), "ls");
  EXPECT_EQ(Get(ev[4], {"session", "working_directory"}), "/w");
  EXPECT_EQ(Get(ev[5], {"gen_ai", "usage"}),
            R"({"cache_read":{"input_tokens":30},"input_tokens":70,"output_tokens":5})");
  EXPECT_EQ(Get(ev[6], {"command", "exit_code"}), "2");
  EXPECT_EQ(Get(ev[6], {"command", "output"}), "boom");
  EXPECT_EQ(Get(ev[6], {"event", "category"}), "command");

  struct stat st{};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = json::Parse(testutil::ReadFileOrDie(opts_.StatePath));
  ASSERT_TRUE(raw);
  EXPECT_EQ(Get(*raw, {"version"}), "1");
  EXPECT_EQ(json::Marshal(CursorOf("C1")),
            R"({"updated_at_ms":)" + std::to_string(kHourAgoMS) +
                R"(,"events":7,"line":3,"started":true})");

  auto idle = Pass();
  ASSERT_FALSE(idle.error);
  EXPECT_EQ(idle.summary.sessions, 1);
  EXPECT_EQ(idle.summary.sessions_changed, 0);
  EXPECT_EQ(Logged().size(), 7u);

  // Truncated below the cursor: read again from the start with the same ids
  // and no second start.
  Put("C1", fixture::kC1.substr(0, fixture::kC1.find('\n') + 1), kNow - std::chrono::minutes(30));
  auto shorter = Pass();
  ASSERT_FALSE(shorter.error);
  ev = Logged();
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(Get(ev[7], {"event", "id"}), fixture::Uuid5("C1:step.0:1:prompt.submitted"));
  EXPECT_EQ(CursorOf("C1").line, 1);
  EXPECT_EQ(CursorOf("C1").events, 8);
}

TEST_F(AntigravityCollectTest, WaitsForGenerationsOfAFreshTranscript) {
  fixture::GenTable(gen_db_);
  Put("C1", fixture::kC1, kNow - std::chrono::seconds(10));
  auto waiting = Pass();
  ASSERT_FALSE(waiting.error) << waiting.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  Cursor c = CursorOf("C1");
  EXPECT_EQ(c.line, 1);
  EXPECT_EQ(c.updated_at_ms, 0);

  // Still waiting on the next sweep: nothing new.
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Logged().size(), 2u);

  // The model data of step 1 arrives (last step index 0).
  fixture::AddBlob(gen_db_, fixture::Blob("gemini-x", "Gemini X", "0"));
  auto released = Pass();
  ASSERT_FALSE(released.error) << released.error->Message();
  auto ev = Logged();
  ASSERT_EQ(ev.size(), 7u);
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(Get(ev[i], {"model"}), "gemini-x") << i;
  EXPECT_EQ(Get(ev[5], {"gen_ai", "request", "model"}), "gemini-x");
  EXPECT_EQ(Get(ev[5], {"raw", "antigravity"}), R"({"model_display_name":"Gemini X"})");
  EXPECT_EQ(Get(ev[6], {"model"}), "<absent>");
  EXPECT_EQ(CursorOf("C1").line, 3);
}

TEST_F(AntigravityCollectTest, OldTranscriptsWaitForNothing) {
  fixture::GenTable(gen_db_);
  // Five minutes and one millisecond old.
  Put("C1", fixture::kC1, kNow - std::chrono::milliseconds(300001));
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Logged().size(), 7u);
}

TEST_F(AntigravityCollectTest, LockedGenerationsKeepTheCursor) {
  fixture::GenTable(gen_db_);
  fixture::AddBlob(gen_db_, fixture::Blob("gemini-x", "", "0"));
  Put("C1", fixture::kC1, kNow - std::chrono::seconds(10));
  {
    auto writer = sqlite::Database::Open(gen_db_.string(), {.read_only = false});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Exec("BEGIN EXCLUSIVE"));
    auto locked = Pass();
    ASSERT_TRUE(locked.error);
    EXPECT_TRUE(locked.error->Message().starts_with("Antigravity CLI conversation C1: "))
        << locked.error->Message();
    EXPECT_EQ(locked.summary.errors, 1);
    EXPECT_EQ(Logged().size(), 0u);
    Cursor c = CursorOf("C1");
    EXPECT_EQ(c.events, 0);
    EXPECT_EQ(c.line, 0);
    ASSERT_TRUE(writer->Exec("ROLLBACK"));
  }
  auto next = Pass();
  ASSERT_FALSE(next.error) << next.error->Message();
  EXPECT_EQ(Logged().size(), 7u);
}

TEST_F(AntigravityCollectTest, LiveHooksSuppressWhatTheyRecorded) {
  Put("C1", fixture::kC1);
  livecoverage::LiveCoverage live;
  live.From.emplace();
  (*live.From)["C1"] = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  live.Prompts.emplace();
  (*live.Prompts)["C1"] = {mo::RetainedContent("list files", 0)->hash};
  opts_.LiveCoverage = live;
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.events_suppressed_live, 4);
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"agent.reasoning", "agent.message", "token.usage"}));
  EXPECT_EQ(CursorOf("C1").events, 7);
  EXPECT_EQ(CursorOf("C1").line, 3);

  // Only the prompt's hash: the rest of another conversation is written.
  Put("C2", fixture::kC1);
  (*live.Prompts)["C2"] = {mo::RetainedContent("list files", 0)->hash};
  live.From->erase("C1");
  opts_.LiveCoverage = live;
  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.events_suppressed_live, 1);
  EXPECT_EQ(second.summary.events_emitted, 6);
}

TEST_F(AntigravityCollectTest, BadInput) {
  // An over-long line and a line that is not JSON are counted and passed.
  std::string text = std::string(kMaxLineBytes + 1, 'x') + "\nnot json\n" + fixture::kC1;
  Put("C1", text);
  // A FIFO in the transcript's place is refused without being opened.
  const fs::path fifo = fixture::Transcript(brain_, "F1");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "Antigravity CLI conversation F1: read " + fifo.string() +
                                      ": " + std::string(sys::ErrNotRegular.text));
  EXPECT_EQ(got.summary.malformed_lines, 2);
  EXPECT_EQ(got.summary.events_emitted, 7);
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(CursorOf("C1").line, 5);

  // A cursor file that is not JSON is refused and left as it is.
  testutil::WriteFileOrDie(opts_.StatePath, "{not json");
  auto refused = Pass();
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->Message().starts_with(
      "read Antigravity CLI session collector state " + opts_.StatePath + ": "))
      << refused.error->Message();
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{not json");
  EXPECT_EQ(Logged().size(), 7u);
}

TEST_F(AntigravityCollectTest, FailedEmitKeepsTheLineOfTheFailedEvent) {
  Put("C1", fixture::kC1);
  int appended = 0;
  testutil::Override append{
      sessionsync::AppendEvent,
      [&](const mo::Event& e, const sessionsync::AppendOptions& o) -> Status {
        // The message, second event of line 2.
        if (++appended == 4) return errors::New("disk full");
        return sessionsync::DefaultAppendEvent(e, o);
      }};
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "Antigravity CLI conversation C1: disk full");
  Cursor c = CursorOf("C1");
  EXPECT_EQ(c.events, 3);
  EXPECT_EQ(c.line, 1);
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.updated_at_ms, 0);
  auto again = Pass();
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.summary.events_emitted, 5);
  EXPECT_EQ(CursorOf("C1").line, 3);
}

TEST_F(AntigravityCollectTest, PrintShowsEverythingAndKeepsNothing) {
  Put("C1", fixture::kC1);
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.Out = &out;
  for (int i = 0; i < 2; ++i) {
    out.clear();
    ASSERT_FALSE(Pass().error);
    EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 7);
  }
  EXPECT_FALSE(fs::exists(opts_.StatePath));
  EXPECT_FALSE(fs::exists(log_));
}

// A pass killed with SIGKILL after some appends, then run again, leaves every
// event id in the log exactly once, and the same ids as a pass never killed.
TEST_F(AntigravityCollectTest, KilledPassLeavesEachEventOnce) {
  for (const char* id : {"A", "B", "C"}) Put(id, fixture::kC1);
  sessionsync::testsupport::ExpectKilledPassesLeaveEachEventOnce(
      opts_, TempDir(), 21, {1, 4, 7, 8, 13, 20}, [&] { return CollectOnce(opts_).error; },
      testutil::LoggedEventIds);
}

}  // namespace
}  // namespace wispen::antigravitysession
