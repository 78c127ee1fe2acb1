#include "runtimes/cline/store/collect.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runtimelog/writer/budget.h"
#include "lib/crypto/crypto.h"
#include "internal/sessionsync/state_file.h"
#include "lib/testutil/testutil.h"

namespace wispen::clinesession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

constexpr const char* kTask = "task-0123456789abcdef";

std::string ID(std::string_view key_kind, std::string_view id, int order, std::string_view part) {
  return crypto::Hex(crypto::Sha1(fmt::format("cline:{}:{}:{}:{}", key_kind, id, order, part)));
}

class ClineCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLINE_DIR", std::nullopt);
    SetEnv("APPDATA", std::nullopt);
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    dir_ = Home() / ".cline";
    fs::copy(fs::path(WISPEN_SOURCE_DIR "/runtimes/cline/store/testdata") / "store", dir_, fs::copy_options::recursive);
    opts_.ClineDir = dir_.string();
    opts_.StatePath = (TempDir() / "state" / "cline-sessions.json").string();
    opts_.Write = true;
    opts_.LogPath = (TempDir() / "runtime.jsonl").string();
    opts_.UserMode = true;
  }

  // One pass; the events the sink took (action and id) are recorded.
  sessionsync::Collected<Summary> Pass() {
    written_.clear();
    testutil::Override append{sessionsync::AppendEvent,
                              [&](const Event& e, const sessionsync::AppendOptions& o) -> Status {
                                EXPECT_EQ(o.path, opts_.LogPath);
                                EXPECT_TRUE(o.guard);
                                if (fail_) {
                                  if (auto err = fail_(e)) return *err;
                                }
                                written_.push_back(e);
                                return {};
                              }};
    return CollectOnce(opts_);
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const Event& e : written_) out.push_back(e.session->id + " " + e.event.action);
    return out;
  }
  State Cursors() {
    auto s = LoadState(opts_.StatePath);
    EXPECT_TRUE(s);
    return *s;
  }
  fs::path History() const { return dir_ / "data/tasks" / kTask / "api_conversation_history.json"; }

  fs::path dir_;
  CollectOptions opts_;
  std::vector<Event> written_;
  std::function<std::optional<Error>(const Event&)> fail_;
};

TEST_F(ClineCollectTest, SyncAgainGrowAndShrink) {
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.traces, 4);
  EXPECT_EQ(first.summary.traces_changed, 4);
  EXPECT_EQ(first.summary.events_emitted, 16);
  EXPECT_EQ(first.summary.errors, 0);
  EXPECT_EQ(Actions(), (std::vector<std::string>{
                           "s1 session.started",
                           "s1 prompt.submitted",
                           std::string(kTask) + " session.started",
                           std::string(kTask) + " prompt.submitted",
                           std::string(kTask) + " agent.message",
                           std::string(kTask) + " tool.invoked",
                           std::string(kTask) + " file.modified",
                           std::string(kTask) + " tool.invoked",
                           std::string(kTask) + " command.executed",
                           std::string(kTask) + " tool.invoked",
                           std::string(kTask) + " agent.message",
                           "subagent:s1:review session.started",
                           "subagent:s1:review agent.message",
                           "kanban:ws1:task-9 session.started",
                           "kanban:ws1:task-9 prompt.submitted",
                           "kanban:ws1:task-9 agent.message",
                       }));
  EXPECT_EQ(written_[12].event.id, ID("messages", "subagent:s1:review", 1, "assistant"));
  EXPECT_EQ(written_[15].event.id, ID("kanban", "kanban:ws1:task-9", 2, "assistant"));

  State state = Cursors();
  EXPECT_EQ(state.version, 1);
  ASSERT_EQ(state.traces->size(), 4u);
  const Cursor& task = state.traces->at(std::string("history:") + kTask);
  EXPECT_EQ(task.last_order, 8);
  EXPECT_TRUE(task.started);
  EXPECT_EQ(task.updated_at_ms, 1700000005000);
  const Cursor& card = state.traces->at("kanban:kanban:ws1:task-9");
  EXPECT_EQ(card.kanban_hashes.size(), 2u);
  EXPECT_EQ(fs::status(opts_.StatePath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Nothing changed: nothing is read again.
  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.traces, 4);
  EXPECT_EQ(second.summary.traces_changed, 0);
  EXPECT_EQ(second.summary.events_emitted, 0);

  // Growth: only the new record.
  std::string bytes = testutil::ReadFileOrDie(History());
  bytes.resize(bytes.rfind(']'));
  bytes += R"(,{"role":"user","ts":1700000006000,"content":"One more thing"}])";
  testutil::WriteFileOrDie(History(), bytes);
  auto grown = Pass();
  ASSERT_FALSE(grown.error);
  EXPECT_EQ(grown.summary.traces_changed, 1);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].prompt->text, "One more thing");
  EXPECT_EQ(written_[0].event.id, ID("history", kTask, 9, "prompt"));
  EXPECT_EQ(Cursors().traces->at(std::string("history:") + kTask).last_order, 9);

  // The task is restored to an earlier point and goes on from there: the
  // history shrinks, and the records after the cut reuse orders the cursor
  // has passed. It is read from the start again.
  testutil::WriteFileOrDie(
      History(), R"([{"role":"user","ts":1700000000000,"content":"<task>Add a parser</task>"},)"
                 R"({"role":"assistant","ts":1700000001000,"content":"Starting."},)"
                 R"({"role":"user","ts":1700000009000,"content":"Use a table instead"}])");
  auto shrunk = Pass();
  ASSERT_FALSE(shrunk.error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{std::string(kTask) + " prompt.submitted",
                                                 std::string(kTask) + " agent.message",
                                                 std::string(kTask) + " prompt.submitted"}));
  EXPECT_EQ(written_[2].prompt->text, "Use a table instead");
  EXPECT_EQ(Cursors().traces->at(std::string("history:") + kTask).last_order, 3);

  // It grows again from its new size.
  bytes = testutil::ReadFileOrDie(History());
  bytes.resize(bytes.rfind(']'));
  bytes += R"(,{"role":"assistant","ts":1700000010000,"content":"Table it is."}])";
  testutil::WriteFileOrDie(History(), bytes);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{std::string(kTask) + " agent.message"}));
}

TEST_F(ClineCollectTest, ShrunkHistoryThatFailsHalfWayGoesOnWhereItStopped) {
  ASSERT_FALSE(Pass().error);
  testutil::WriteFileOrDie(History(),
                           R"([{"role":"user","ts":1700000000000,"content":"Again"},)"
                           R"({"role":"assistant","ts":1700000001000,"content":"Sure."}])");
  fail_ = [](const Event& e) -> std::optional<Error> {
    if (e.event.action == "agent.message") return errors::Errorf("full");
    return std::nullopt;
  };
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{std::string(kTask) + " prompt.submitted"}));
  fail_ = nullptr;
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{std::string(kTask) + " agent.message"}));
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
}

TEST_F(ClineCollectTest, KanbanCardsReemitChangedRecords) {
  ASSERT_FALSE(Pass().error);
  const fs::path sessions = dir_ / "kanban/workspaces/ws1/sessions.json";
  auto write_session = [&](std::string extra) {
    testutil::WriteFileOrDie(
        sessions, R"({"task-9": {"state": "done", "agentId": "a1", "startedAt": 1700000200000,)"
                  R"("modelId": "gpt-5", )" +
                      extra + "}}");
  };
  write_session(R"("updatedAt": 1700000400000)");
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].content.has_value(), true);
  EXPECT_EQ(written_[0].event.action, "agent.message");
  EXPECT_EQ(written_[0].event.id, ID("kanban", "kanban:ws1:task-9", 2, "assistant"));
  EXPECT_EQ(written_[0].model, "gpt-5");

  write_session(R"("updatedAt": 1700000500000, "warningMessage": "disk full")");
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].event.id, ID("kanban", "kanban:ws1:task-9", 3, "assistant"));
  EXPECT_EQ(Cursors().traces->at("kanban:kanban:ws1:task-9").kanban_hashes.size(), 3u);

  write_session(R"("updatedAt": 1700000600000)");
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(Cursors().traces->at("kanban:kanban:ws1:task-9").kanban_hashes.size(), 2u);
}

TEST_F(ClineCollectTest, SinkFailureKeepsTheCursorAtTheLastWholeRecord) {
  // The third event of the history trace (its agent message, order 2) fails.
  int calls = 0;
  fail_ = [&](const Event& e) -> std::optional<Error> {
    if (e.session->id == kTask && e.event.action == "agent.message" && ++calls == 1) {
      return errors::Errorf("disk on fire");
    }
    return std::nullopt;
  };
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), std::string("Cline trace ") + kTask + ": disk on fire");
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.traces_changed, 3);
  const Cursor cur = Cursors().traces->at(std::string("history:") + kTask);
  EXPECT_EQ(cur.last_order, 1);
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.updated_at_ms, 0);

  calls = 1;
  auto retry = Pass();
  ASSERT_FALSE(retry.error);
  ASSERT_EQ(written_.size(), 7u);
  EXPECT_EQ(written_[0].event.action, "agent.message");
  EXPECT_EQ(written_[0].event.id, ID("history", kTask, 2, "assistant"));
}

TEST_F(ClineCollectTest, BudgetStopEndsThePass) {
  auto budget = runtimelog::writer::NewBudget(1 << 20);
  int calls = 0;
  fail_ = [&](const Event&) -> std::optional<Error> {
    if (++calls == 4) return Error(runtimelog::writer::ErrBudgetExceeded);
    return std::nullopt;
  };
  opts_.Budget = budget;
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(errors::Is(*got.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(got.error->Message(), Error(runtimelog::writer::ErrBudgetExceeded).Message());
  EXPECT_EQ(got.summary.traces_changed, 2);
  EXPECT_EQ(got.summary.events_emitted, 3);
  EXPECT_EQ(got.summary.errors, 0);
  EXPECT_FALSE(got.summary.retention_limited);
  State state = Cursors();
  EXPECT_EQ(state.traces->size(), 2u);  // the last two traces were never taken up
  EXPECT_EQ(state.traces->at(std::string("history:") + kTask).last_order, 0);

  fail_ = [](const Event&) -> std::optional<Error> {
    return errors::Wrap(Error(runtimelog::writer::ErrLocalViewFull), "append");
  };
  got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.summary.retention_limited);
  EXPECT_EQ(got.summary.errors, 0);
}

TEST_F(ClineCollectTest, CursorFileEdges) {
  // A blank path reads and writes nothing.
  opts_.StatePath = "  ";
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 16u);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 16u);
  EXPECT_FALSE(fs::exists(TempDir() / "state"));

  // Nothing in the window: all zero, the file is still written and keeps its
  // cursors; another version counts as absent.
  opts_.StatePath = (TempDir() / "state" / "cline-sessions.json").string();
  testutil::WriteFileOrDie(
      opts_.StatePath,
      R"({"version":1,"traces":{"history:gone":{"last_order":3,"started":true}}})");
  opts_.Since = std::chrono::system_clock::time_point(std::chrono::seconds(1900000000));
  auto none = Pass();
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.summary.traces, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath),
            "{\n  \"version\": 1,\n  \"traces\": {\n    \"history:gone\": {\n      \"last_order\": "
            "3,\n      \"started\": true\n    }\n  }\n}");
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":0,"traces":{"history:gone":{}}})");
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Cursors().traces->size(), 0u);
  // A newer file is refused and kept for the program that wrote it.
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":2,"traces":{"history:gone":{}}})");
  auto newer = Pass();
  ASSERT_TRUE(newer.error);
  EXPECT_TRUE(errors::Is(*newer.error, sessionsync::ErrNewerState));
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath),
            R"({"version":2,"traces":{"history:gone":{}}})");
  testutil::WriteFileOrDie(opts_.StatePath, "{");
  auto broken = Pass();
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->Message().rfind("read Cline collector state " + opts_.StatePath, 0), 0u);

  // A save failure is reported only for an otherwise clean pass.
  opts_.Since.reset();
  // A dangling link in the way: the file reads as missing, its folder can't
  // be made.
  fs::create_directory_symlink(TempDir() / "nowhere", TempDir() / "dangling");
  opts_.StatePath = (TempDir() / "dangling" / "state" / "cline-sessions.json").string();
  auto unsaved = Pass();
  ASSERT_TRUE(unsaved.error);
  EXPECT_EQ(unsaved.error->Message().rfind("save Cline collector state: ", 0), 0u);
  fail_ = [](const Event&) -> std::optional<Error> { return errors::Errorf("boom"); };
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message().find("save Cline"), std::string::npos);
  EXPECT_EQ(failed.summary.errors, 4);
}

TEST_F(ClineCollectTest, PrintModeAndStoreErrors) {
  cli::StringWriter out;
  opts_.Write = false;
  opts_.Print = true;
  opts_.Out = &out;
  opts_.StatePath.clear();
  testutil::Override sanitize{sessionsync::SanitizeForPrint, [](Event&) -> Status { return {}; }};
  auto got = CollectOnce(opts_);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 16);

  SetEnv("HOME", "");
  opts_.ClineDir = "";
  auto none = CollectOnce(opts_);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(), "Cline directory is empty");
}

TEST_F(ClineCollectTest, DefaultStatePath) {
  EXPECT_EQ(DefaultStatePath(), (UserBaseDir() / "state" / "cline-sessions.json").string());
  EXPECT_EQ(SystemStatePath(),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "cline-sessions.json").string());
}

}  // namespace
}  // namespace wispen::clinesession
