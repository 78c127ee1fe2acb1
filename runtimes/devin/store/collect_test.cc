#include "runtimes/devin/store/collect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/devin/store/collect_json.h"
#include "runtimes/devin/store/testdb_test.h"

namespace wispen::devinsession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

// 2026-12-01T00:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1796083200));

std::string D(std::string_view id) { return crypto::Sha256Hex(id).substr(0, 16); }

class DevinCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_ = Home() / ".local" / "share" / "devin" / "cli" / "sessions.db";
    log_ = TempDir() / "runtime.jsonl";
    opts_.StatePath = DefaultStatePath();
    opts_.LogPath = log_.string();
    opts_.Write = true;
    opts_.UserMode = true;
  }

  sessionsync::Collected<Summary> Pass() { return CollectOnce(opts_); }

  std::vector<json::Value> Logged(const fs::path& log) const {
    std::vector<json::Value> out;
    if (!fs::exists(log)) return out;
    std::string data = testutil::ReadFileOrDie(log);
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      auto v = json::Parse(std::string_view(data).substr(at, nl - at));
      EXPECT_TRUE(v);
      if (v) out.push_back(std::move(*v));
      at = nl + 1;
    }
    return out;
  }
  std::vector<json::Value> Logged() const { return Logged(log_); }

  static std::string Get(const json::Value& v, std::initializer_list<const char*> path) {
    const json::Value* cur = &v;
    for (const char* p : path) {
      cur = cur->Find(p);
      if (cur == nullptr) return "<absent>";
    }
    return cur->is_string() ? cur->text() : json::Encode(*cur);
  }

  std::string CursorJSON(const std::string& id) {
    auto st = LoadState(opts_.StatePath);
    EXPECT_TRUE(st);
    if (!st || st->sessions->count(id) == 0) return "<none>";
    return json::Marshal(st->sessions->at(id));
  }

  fs::path db_;
  fs::path log_;
  CollectOptions opts_;
  testutil::Override<sys::Clock> clock_{sys::Now, [] { return kNow; }};
};

TEST_F(DevinCollectTest, MapsASessionOnceWithStableIds) {
  testdb::S1(db_);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":6,"errors":0,)"
            R"("events_suppressed_live":0,"events_retained":6,"events_rotated_out":0,)"
            R"("retention_limited":false,"sessions_pending":0})");
  auto ev = Logged();
  ASSERT_EQ(ev.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"session.started", "s1::session.started"},
      {"prompt.submitted", "s1:m1:prompt.submitted"},
      {"agent.message", "s1:m2:agent.message"},
      {"tool.invoked", "s1:m2:tool_call.tc1"},
      {"token.usage", "s1:m2:usage"},
      {"command.executed", "s1:m3:tool_result"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(Get(ev[i], {"event", "action"}), want[i].first);
    EXPECT_EQ(Get(ev[i], {"event", "id"}), testdb::Uuid5(want[i].second));
    EXPECT_EQ(Get(ev[i], {"harness", "name"}), "devin-cli");
    EXPECT_EQ(Get(ev[i], {"harness", "collection_method"}), "poll");
    EXPECT_EQ(Get(ev[i], {"origin"}), "local");
    EXPECT_EQ(Get(ev[i], {"event", "fidelity"}), "observed");
    EXPECT_EQ(Get(ev[i], {"session", "id"}), "s1");
    EXPECT_EQ(Get(ev[i], {"session", "working_directory"}), "/w");
  }
  EXPECT_EQ(Get(ev[0], {"timestamp"}), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(Get(ev[0], {"model"}), "claude-x");
  EXPECT_EQ(Get(ev[0], {"raw", "devin"}),
            R"({"agent_mode":"agent","backend_type":"local","hidden":false,"title":"Demo",)"
            R"("total_acu_cost":1.5})");
  EXPECT_EQ(Get(ev[1], {"prompt", "text"}), "hi");
  EXPECT_EQ(Get(ev[1], {"timestamp"}), "2024-05-01T10:00:01.000000000Z");
  EXPECT_EQ(Get(ev[2], {"model"}), "a");
  EXPECT_EQ(Get(ev[2], {"gen_ai", "request", "model"}), "a");
  EXPECT_EQ(Get(ev[3], {"tool", "command"}), "ls");
  EXPECT_EQ(Get(ev[3], {"gen_ai", "tool", "call", "id"}), "tc1");
  EXPECT_EQ(Get(ev[4], {"gen_ai", "usage"}), R"({"input_tokens":10,"output_tokens":5})");
  EXPECT_EQ(Get(ev[4], {"raw", "devin"}), R"({"generation_model":"p/a","request_id":"r1"})");
  EXPECT_EQ(Get(ev[5], {"severity"}), "medium");
  EXPECT_EQ(Get(ev[5], {"error", "type"}), "command_failed");
  EXPECT_EQ(Get(ev[5], {"command", "exit_code"}), "2");
  EXPECT_EQ(Get(ev[5], {"command", "command"}), "ls");
  EXPECT_EQ(Get(ev[5], {"command", "output"}), "out");
  EXPECT_EQ(Get(ev[5], {"model"}), "a");

  struct stat st{};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = json::Parse(testutil::ReadFileOrDie(opts_.StatePath));
  ASSERT_TRUE(raw);
  EXPECT_EQ(Get(*raw, {"version"}), "1");
  EXPECT_EQ(CursorJSON("s1"), R"({"last_row_id":3,"started":true,"last_model":"a",)"
                              R"("recent_message_ids":[")" +
                                  D("m1") + R"(",")" + D("req:r1") + R"(",")" + D("m2") +
                                  R"(",")" + D("m3") + R"("]})");

  // Unchanged: nothing written, nothing changed.
  auto idle = Pass();
  ASSERT_FALSE(idle.error);
  EXPECT_EQ(idle.summary.events_emitted, 0);
  EXPECT_EQ(idle.summary.sessions_changed, 0);
  EXPECT_EQ(Logged().size(), 6u);
}

TEST_F(DevinCollectTest, AdmissionGateDropsReplaysAndRepeatedRequests) {
  testdb::S1(db_);
  ASSERT_FALSE(Pass().error);
  const auto t = testdb::kS1Created + 10;
  // 4: a second assistant row of request r1. 5: a compaction row standing for
  // node 1 with node 1's message id. 6: a compaction row with a message id
  // already seen (m3) but not that of its prior node: mapped.
  testdb::Row(db_, "s1", 4,
              R"({"role":"assistant","message_id":"m4","content":"again","metadata":)"
              R"({"request_id":"r1"}})",
              t);
  const std::string prior = R"({"extensions":{"compact/prior_node_ids":[1, 2.7]}})";
  testdb::Row(db_, "s1", 5,
              R"({"role":"user","message_id":"m1","content":"hi","metadata":{"is_user_input":true}})",
              t, prior);
  testdb::Row(db_, "s1", 6,
              R"({"role":"user","message_id":"m3","content":"next","metadata":{"is_user_input":true}})",
              t, prior);
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  auto ev = Logged();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(Get(ev[6], {"event", "id"}), testdb::Uuid5("s1:m3:prompt.submitted"));
  EXPECT_EQ(Get(ev[6], {"prompt", "text"}), "next");
  auto st = LoadState(opts_.StatePath);
  ASSERT_TRUE(st);
  const Cursor& c = st->sessions->at("s1");
  EXPECT_EQ(c.last_row_id, 6);
  EXPECT_EQ(c.recent_message_ids.back(), D("m4"));
}

TEST_F(DevinCollectTest, LiveHooksSuppressWhatTheyRecorded) {
  testdb::S1(db_);
  // A hook event of the Devin CLI for s1 at the session's start.
  mo::HarnessInfo h;
  h.name = "devin-cli";
  h.collection_method = "hook";
  mo::Event hook = mo::NewEvent("prompt.submitted", "prompt", "info", h, "", "hook", "local",
                                std::nullopt, "observed");
  hook.timestamp = "2024-05-01T10:00:00.000000000Z";
  hook.session = mo::SessionInfo{"s1", "/w"};
  const fs::path hooks_log = TempDir() / "hooks.jsonl";
  testutil::WriteFileOrDie(hooks_log, mo::MarshalEvent(hook) + "\n");
  opts_.LiveCoverage = livecoverage::HookCoverage(hooks_log.string(), "devin", {"devin-cli", "devin"});
  ASSERT_TRUE(opts_.LiveCoverage.From);

  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.events_suppressed_live, 4);
  EXPECT_EQ(got.summary.events_emitted, 2);
  auto ev = Logged();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(Get(ev[0], {"event", "action"}), "agent.message");
  EXPECT_EQ(Get(ev[1], {"event", "action"}), "token.usage");
  auto st = LoadState(opts_.StatePath);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sessions->at("s1").last_row_id, 3);
  EXPECT_TRUE(st->sessions->at("s1").started);
}

TEST_F(DevinCollectTest, LiveHookWindowHasTwoSecondsOfSlack) {
  // Coverage from 12:00:00; tool calls at 11:59:58.500 and 11:59:57.900.
  testdb::Session(db_, "s", "", 1);
  auto call = [](const char* id, const char* at) {
    return std::string(R"({"role":"assistant","message_id":")") + id +
           R"(","content":"c","tool_calls":[{"id":")" + id + R"(","name":"x"}],)" +
           R"("metadata":{"created_at":")" + at + R"("}})";
  };
  testdb::Row(db_, "s", 1, call("a", "2024-05-01T11:59:58.5Z"), 1);
  testdb::Row(db_, "s", 2, call("b", "2024-05-01T11:59:57.900Z"), 1);
  livecoverage::LiveCoverage live;
  live.From.emplace();
  (*live.From)["s"] = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800));
  opts_.LiveCoverage = live;
  auto got = Pass();
  ASSERT_FALSE(got.error);
  std::vector<std::string> actions;
  for (const auto& e : Logged()) actions.push_back(Get(e, {"event", "action"}));
  // The start (at 1 s after the epoch) is long before the coverage.
  EXPECT_EQ(actions, (std::vector<std::string>{"session.started", "agent.message",
                                               "agent.message", "tool.invoked"}));
  EXPECT_EQ(got.summary.events_suppressed_live, 1);
}

TEST_F(DevinCollectTest, BadInput) {
  // A missing database: zero summary, no error, no cursor file.
  auto missing = Pass();
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(json::Marshal(missing.summary),
            R"({"sessions":0,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("events_suppressed_live":0,"events_retained":0,"events_rotated_out":0,)"
            R"("retention_limited":false,"sessions_pending":0})");
  EXPECT_FALSE(fs::exists(opts_.StatePath));

  // A table without created_at.
  testdb::Exec(db_,
               "CREATE TABLE sessions (id TEXT); CREATE TABLE message_nodes (row_id INTEGER, "
               "session_id TEXT, node_id INTEGER, chat_message TEXT);");
  auto refused = Pass();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), "Devin sessions database " + db_.string() +
                                          " is missing required column message_nodes.created_at");
  EXPECT_FALSE(fs::exists(opts_.StatePath));

  // A cursor file that is not JSON is refused and left as it is.
  fs::remove(db_);
  testdb::S1(db_);
  testutil::WriteFileOrDie(opts_.StatePath, "{not json");
  auto bad_state = Pass();
  ASSERT_TRUE(bad_state.error);
  EXPECT_TRUE(bad_state.error->Message().starts_with("read Devin collector state " +
                                                     opts_.StatePath + ": "))
      << bad_state.error->Message();
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{not json");
  EXPECT_FALSE(fs::exists(log_));

  // A session row without a text id fails alone; rows whose chat message is
  // not JSON give nothing and still move the cursor.
  fs::remove(opts_.StatePath);
  testdb::Exec(db_, "INSERT INTO sessions (id, created_at) VALUES (NULL, 5)");
  testdb::Row(db_, "s1", 4, "{broken", testdb::kS1Created + 9);
  auto partial = Pass();
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.error->Message(), "read Devin sessions database: row 1: the id is NULL");
  EXPECT_EQ(partial.summary.errors, 1);
  EXPECT_EQ(partial.summary.events_emitted, 6);
  EXPECT_EQ(LoadState(opts_.StatePath)->sessions->at("s1").last_row_id, 4);
}

TEST_F(DevinCollectTest, FailedEmitRollsTheRowBack) {
  testdb::Session(db_, "s", "", 1);
  testdb::Row(db_, "s", 1,
              R"({"role":"assistant","message_id":"a1","content":"one","metadata":)"
              R"({"generation_model":"p/a"}})",
              2);
  testdb::Row(db_, "s", 2,
              R"({"role":"tool","message_id":"t0","tool_call_id":"old","content":"x"})", 2);
  // Row 3 changes the model, replaces pending call "keep" and adds "new".
  ASSERT_FALSE(Pass().error);
  testdb::Row(db_, "s", 3,
              R"({"role":"assistant","message_id":"a2","content":"first","tool_calls":[)"
              R"({"id":"keep","name":"read","arguments":{"path":"/a.rs"}}]})",
              3);
  ASSERT_FALSE(Pass().error);
  const std::string before = CursorJSON("s");
  testdb::Row(db_, "s", 4,
              R"({"role":"assistant","message_id":"a3","content":"two","tool_calls":[)"
              R"({"id":"keep","name":"edit"},{"id":"new","name":"exec","arguments":)"
              R"({"command":"ls"}}],"metadata":{"generation_model":"q/b","request_id":"r9"}})",
              4);
  int tool_events = 0;
  testutil::Override append{
      sessionsync::AppendEvent,
      [&](const mo::Event& e, const sessionsync::AppendOptions& o) -> Status {
        if (e.event.action == "tool.invoked" && ++tool_events == 2) {
          return errors::New("disk full");
        }
        return sessionsync::DefaultAppendEvent(e, o);
      }};
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "Devin CLI session s: disk full");
  EXPECT_EQ(failed.summary.errors, 1);
  EXPECT_EQ(failed.summary.events_emitted, 3);  // context, message, first call
  EXPECT_EQ(CursorJSON("s"), before);

  // The next pass maps the row again with the same ids (the log writer
  // drops the repeated call it already holds).
  const size_t logged = Logged().size();
  auto again = Pass();
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.summary.events_emitted, 4);
  auto ev = Logged();
  ASSERT_EQ(ev.size(), logged + 3);
  EXPECT_EQ(Get(ev[logged], {"event", "id"}), testdb::Uuid5("s:a3:model_change"));
  EXPECT_EQ(Get(ev[logged], {"raw", "devin"}), R"({"change":"model_change","from":"a","to":"b"})");
  EXPECT_EQ(Get(ev.back(), {"event", "id"}), testdb::Uuid5("s:a3:tool_call.new"));
  auto st = LoadState(opts_.StatePath);
  ASSERT_TRUE(st);
  const Cursor& c = st->sessions->at("s");
  EXPECT_EQ(c.last_row_id, 4);
  EXPECT_EQ(c.last_model, "b");
  EXPECT_EQ(c.pending_calls.at("keep").name, "edit");
  EXPECT_EQ(c.pending_calls.at("new").command, "ls");
}

TEST_F(DevinCollectTest, RetentionStopCountsPendingSessions) {
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    testdb::Session(db_, id, "", i);
    testdb::Row(db_, id, 1,
                R"({"role":"user","message_id":"u","content":"hi","metadata":{"is_user_input":true}})",
                i);
  }
  // Two events per session; the retention guard refuses the sixth append.
  int appended = 0;
  testutil::Override append{
      sessionsync::AppendEvent,
      [&](const mo::Event&, const sessionsync::AppendOptions&) -> Status {
        if (++appended == 6) return Error(runtimelog::writer::ErrLocalViewFull);
        return {};
      }};
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.summary.retention_limited);
  EXPECT_EQ(got.summary.sessions_pending, 3);
  EXPECT_TRUE(got.error->Message().starts_with(
      "stopped after 5 events with 3 Devin CLI session(s) pending: "))
      << got.error->Message();
  auto st = LoadState(opts_.StatePath);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sessions->at("s3").last_row_id, 0);
  EXPECT_TRUE(st->sessions->at("s3").started);
}

// A backfill through the real writer with a small rotation size, synced in
// passes that each stop when their output fills the local view, until a
// pass stops before rotation would delete an earlier pass's output. Each
// pass's stop and its events_emitted name exactly the lines it added to the
// log: the events of a row a stop cut short, sent again by the next pass and
// found already in the log, are not counted again. The last stop tells the
// live log's size, against which a larger --rotate-bytes is chosen.
TEST_F(DevinCollectTest, RetentionStopsCountOnlyTheEventsWritten) {
  const std::string words(3000, 'w');
  for (int i = 0; i < 60; ++i) {
    const std::string id = "s" + std::to_string(i);
    testdb::Session(db_, id, "", 1 + i);
    testdb::Row(db_, id, 1,
                R"({"role":"user","message_id":"u","content":"please build )" + words +
                    R"(","metadata":{"is_user_input":true}})",
                1 + i);
    // One row, several events: a stop can fall between them.
    testdb::Row(db_, id, 2,
                R"({"role":"assistant","message_id":"a","content":"building )" + words +
                    R"(","tool_calls":[{"id":"x)" + id + R"(","name":"exec","arguments":{"command":"make )" +
                    words + R"("}},{"id":"y)" + id +
                    R"(","name":"exec","arguments":{"command":"make check"}}]})",
                1 + i);
  }
  opts_.RotateBytes = 4096;
  auto lines_in_log = [&] {
    int64_t lines = 0;
    for (const fs::path& p : runtimelog::writer::RetainedLogPaths(log_)) {
      if (!fs::exists(p)) continue;
      const std::string text = testutil::ReadFileOrDie(p);
      lines += std::count(text.begin(), text.end(), '\n');
    }
    return lines;
  };
  bool at_risk = false;
  for (int pass = 0; pass < 80 && !at_risk; ++pass) {
    const int64_t before = lines_in_log();
    auto got = Pass();
    ASSERT_TRUE(got.error) << "pass " << pass;
    ASSERT_TRUE(runtimelog::writer::IsRetentionStop(*got.error)) << got.error->Message();
    at_risk = errors::Is(*got.error, runtimelog::writer::ErrBackfillOutputAtRisk);
    const int64_t added = lines_in_log() - before;
    EXPECT_EQ(got.summary.events_emitted, added) << "pass " << pass;
    EXPECT_TRUE(got.error->Message().starts_with(fmt::format("stopped after {} events with ", added)))
        << got.error->Message();
    if (at_risk) {
      EXPECT_NE(got.error->Message().find(fmt::format(
                    "Devin CLI session(s) pending; the live log holds {} bytes: log rotation would",
                    fs::file_size(log_))),
                std::string::npos)
          << got.error->Message();
    }
  }
  EXPECT_TRUE(at_risk);
}

TEST_F(DevinCollectTest, PrintShowsEverythingAndKeepsNothing) {
  testdb::S1(db_);
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.Out = &out;
  for (int i = 0; i < 2; ++i) {
    out.clear();
    auto got = Pass();
    ASSERT_FALSE(got.error);
    EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 6);
  }
  EXPECT_FALSE(fs::exists(opts_.StatePath));
  EXPECT_FALSE(fs::exists(log_));
}

// A pass killed with SIGKILL after some appends, then run again, leaves every
// event id in the log exactly once, and the same ids as a pass never killed.
TEST_F(DevinCollectTest, KilledPassLeavesEachEventOnce) {
  for (const char* id : {"A", "B", "C"}) {
    testdb::Session(db_, id, "p/m", testdb::kS1Created);
    testdb::Row(db_, id, 1, testdb::kUserHi, testdb::kS1Created + 1);
    testdb::Row(db_, id, 2, testdb::kAssistantOK, testdb::kS1Created + 2);
    testdb::Row(db_, id, 3, testdb::kToolOut, testdb::kS1Created + 3);
  }
  auto ids_of = [&](const fs::path& log) {
    std::vector<std::string> ids;
    for (const auto& v : Logged(log)) ids.push_back(Get(v, {"event", "id"}));
    return ids;
  };
  sessionsync::testsupport::ExpectKilledPassesLeaveEachEventOnce(
      opts_, TempDir(), 18, {1, 4, 6, 7, 12, 17}, [&] { return CollectOnce(opts_).error; }, ids_of);
}

}  // namespace
}  // namespace wispen::devinsession
