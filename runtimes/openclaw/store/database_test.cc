// The agent database of OpenClaw 2026.9 (agents/<profile>/agent/
// openclaw-agent.sqlite), built from the session tables a real run wrote
// (testdata/agent-database.sql): listed, read, mapped and collected like the
// JSON Lines sessions.
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"
#include "runtimes/openclaw/store/collect.h"
#include "runtimes/openclaw/store/fixture_test.h"
#include "runtimes/openclaw/store/mapping.h"
#include "runtimes/openclaw/store/store.h"

namespace wispen::openclawsession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

const std::string kID = "11111111-2222-3333-4444-555555555555";

std::string FixtureSQL() {
  std::ifstream in(std::string(WISPEN_SOURCE_DIR) +
                   "/runtimes/openclaw/testdata/agent-database.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DatabaseTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "oc";
    db_path_ = dir_ / "agents" / "main" / std::string(kAgentDatabase);
    fs::create_directories(db_path_.parent_path());
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(FixtureSQL()));
  }
  Result<sqlite::Database> Open() {
    auto db = sqlite::Database::Open(db_path_.string(), {.read_only = false, .create = true});
    EXPECT_TRUE(db) << db.error().Message();
    return db;
  }
  std::vector<TraceRef> List() {
    auto store = NewStore(dir_.string());
    EXPECT_TRUE(store);
    auto refs = store->List();
    EXPECT_TRUE(refs) << refs.error().Message();
    return refs ? *refs : std::vector<TraceRef>{};
  }
  std::vector<mo::Event> Mapped(const TraceRef& ref) {
    auto records = NewStore(dir_.string())->Read(ref);
    EXPECT_TRUE(records) << records.error().Message();
    Mapper m(ref, 0);
    if (records) {
      for (const Record& r : *records) m.Consume(r);
    }
    std::vector<mo::Event> out;
    for (MappedEvent& e : m.Take()) out.push_back(std::move(e.Event));
    return out;
  }

  fs::path dir_, db_path_;
};

std::vector<std::string> Actions(const std::vector<mo::Event>& events) {
  std::vector<std::string> out;
  for (const mo::Event& e : events) out.push_back(e.event.action);
  return out;
}

TEST_F(DatabaseTest, TheRunsSession) {
  const std::vector<TraceRef> refs = List();
  ASSERT_EQ(refs.size(), 1u);
  const TraceRef& ref = refs[0];
  EXPECT_EQ(ref.ID, kID);
  EXPECT_EQ(ref.Profile, "main");
  EXPECT_TRUE(ref.InDatabase);
  EXPECT_EQ(ref.SourcePath, db_path_.string());
  EXPECT_EQ(ref.SessionKey, "agent:main:explicit:" + kID);
  EXPECT_EQ(ref.Directory, "/w/project");
  EXPECT_EQ(ref.Title, "Run the scripted steps.");
  EXPECT_EQ(ref.UpdatedAtUnixMS, 1798564059165);
  EXPECT_GT(ref.SizeBytes, 9000);

  const std::vector<mo::Event> events = Mapped(ref);
  const std::vector<std::string> want = {
      "session.started", "prompt.submitted", "tool.invoked", "token.usage",
      "command.executed", "tool.invoked",    "token.usage",  "file.created",
      "tool.invoked",    "token.usage",      "file.read",    "tool.invoked",
      "token.usage",     "file.modified",    "agent.message", "token.usage"};
  EXPECT_EQ(Actions(events), want);
  int64_t input = 0, cached = 0, output = 0;
  for (const mo::Event& e : events) {
    EXPECT_EQ(e.session->id, kID);
    EXPECT_EQ(e.session->working_directory, "/w/project");
    EXPECT_EQ(e.harness.collection_method, "poll");
    if (e.event.action == "prompt.submitted") {
      EXPECT_EQ(e.prompt->text, "Run the scripted steps.");
    }
    if (e.event.action == "command.executed") {
      EXPECT_EQ(e.command->command, "echo hi > note.txt");
    }
    if (e.event.action == "token.usage") {
      input += e.gen_ai->usage->input_tokens.value_or(0);
      output += e.gen_ai->usage->output_tokens.value_or(0);
      cached += e.gen_ai->usage->cache_read->input_tokens.value_or(0);
    }
  }
  // What the model served: five responses.
  EXPECT_EQ(input, 5600);
  EXPECT_EQ(cached, 1250);
  EXPECT_EQ(output, 260);
}

TEST_F(DatabaseTest, CompressedRowsReadAsTheirText) {
  const std::vector<mo::Event> plain = Mapped(List().at(0));
  {
    auto db = Open();
    ASSERT_TRUE(db);
    std::vector<std::pair<int64_t, std::string>> rows;
    ASSERT_TRUE(db->Query("SELECT seq, event_json FROM transcript_events", {},
                          [&](const sqlite::Statement& st) -> Status {
                            rows.emplace_back(st.Int(0), st.Text(1));
                            return {};
                          }));
    for (const auto& [seq, text] : rows) {
      std::string z(ZSTD_compressBound(text.size()), '\0');
      z.resize(ZSTD_compress(z.data(), z.size(), text.data(), text.size(), 3));
      auto st = db->Prepare(
          "UPDATE transcript_events SET event_json = NULL, event_zstd = ?, event_utf8_bytes = ? "
          "WHERE seq = ?");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->BindBlob(1, z));
      ASSERT_TRUE(st->BindInt(2, static_cast<int64_t>(text.size())));
      ASSERT_TRUE(st->BindInt(3, seq));
      ASSERT_TRUE(st->Step());
    }
  }
  const std::vector<TraceRef> refs = List();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].Title, "Run the scripted steps.");
  const std::vector<mo::Event> compressed = Mapped(refs[0]);
  ASSERT_EQ(compressed.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(compressed[i].event.id, plain[i].event.id);
}

TEST_F(DatabaseTest, BesideTheJsonLinesStore) {
  // OpenClaw's import leaves the JSON Lines file of a session it moved into
  // the database: the session is read once, from the database. Another
  // session's file is still read.
  fixture::Write(dir_ / "agents" / "main" / "sessions" / (kID + ".jsonl"),
                 R"({"type":"session","id":")" + kID + R"(","cwd":"/old"})" "\n");
  fixture::Write(fixture::SessionFile(dir_), fixture::kSession);
  const std::vector<TraceRef> refs = List();
  ASSERT_EQ(refs.size(), 2u);
  std::map<std::string, bool> in_database;
  for (const TraceRef& r : refs) in_database[r.ID] = r.InDatabase;
  EXPECT_EQ(in_database, (std::map<std::string, bool>{{kID, true}, {"s1", false}}));
}

TEST_F(DatabaseTest, WhatTheStoreLacksAddsNothing) {
  // A database without the transcript table (another of OpenClaw's state
  // files, or an older layout) lists no session and is no error.
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("DROP TABLE transcript_events"));
  }
  EXPECT_TRUE(List().empty());
  // A database in place of a directory, or not a database at all.
  fs::remove(db_path_);
  fixture::Write(db_path_, "not a database");
  EXPECT_TRUE(List().empty());
}

TEST_F(DatabaseTest, CollectedOnceThenOnlyTheNewRows) {
  std::vector<mo::Event> emitted;
  testutil::Override<std::function<Status(const mo::Event&, const CollectOptions&)>> emit{
      emitEvent, [&](const mo::Event& e, const CollectOptions&) -> Status {
        emitted.push_back(e);
        return {};
      }};
  CollectOptions o;
  o.OpenClawDir = dir_.string();
  o.StatePath = (TempDir() / "state.json").string();
  o.Write = true;
  o.LogPath = (TempDir() / "log.jsonl").string();
  o.UserMode = true;
  auto first = CollectOnce(o);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.traces, 1);
  EXPECT_EQ(first.summary.events_emitted, 16);
  auto again = CollectOnce(o);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.summary.events_emitted, 0);
  // The next turn's rows.
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(
        "INSERT INTO transcript_events (session_id, seq, event_json, created_at) VALUES "
        "('11111111-2222-3333-4444-555555555555', 19, "
        "'{\"type\":\"message\",\"id\":\"n1\",\"timestamp\":\"2026-12-29T17:09:00.000Z\","
        "\"message\":{\"role\":\"user\",\"content\":\"and again\"}}', 1798564140000);"
        "UPDATE session_windows SET updated_at = 1798564140000;"));
  }
  emitted.clear();
  auto next = CollectOnce(o);
  ASSERT_FALSE(next.error);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].prompt->text, "and again");
}

}  // namespace
}  // namespace wispen::openclawsession

namespace wispen::openclawsession {
namespace {

// Session files real OpenClaw installs wrote (beside the checkout): each
// tool's result is a message of its own (role toolResult) after the message
// of its call, and is recorded with the call's arguments.
TEST(RealStoreTest, ToolResultsOfTheirOwn) {
  const fs::path root = fs::path(WISPEN_SOURCE_DIR) / ".." / "shared" / "real-stores" / "openclaw";
  if (!fs::exists(root)) GTEST_SKIP() << "no real stores at " << root.string();
  int stores = 0;
  for (const fs::directory_entry& d : fs::directory_iterator(root)) {
    SCOPED_TRACE(d.path().string());
    auto store = NewStore(d.path().string());
    ASSERT_TRUE(store);
    auto refs = store->List();
    ASSERT_TRUE(refs) << refs.error().Message();
    for (const TraceRef& ref : *refs) {
      auto records = store->Read(ref);
      ASSERT_TRUE(records) << records.error().Message();
      int64_t calls = 0, results = 0, matched = 0, messages = 0;
      std::set<std::string> call_ids;
      Mapper m(ref, 0);
      for (const Record& r : *records) {
        m.Consume(r);
        if (r.Type == "tool_call") {
          ++calls;
          call_ids.insert(r.CallID);
        }
        if (r.Type != "tool_result") continue;
        ++results;
        if (r.Role == "toolresult") ++messages;
        if (call_ids.contains(r.CallID) && r.Args) ++matched;
      }
      EXPECT_GT(messages, 0);
      EXPECT_EQ(messages, results);
      EXPECT_EQ(matched, results);
      EXPECT_LE(results, calls);
      int64_t executed = 0, exec_calls = 0;
      for (const MappedEvent& e : m.Events()) {
        if (e.Event.event.action == "tool.invoked" && e.Event.tool->name == "exec") ++exec_calls;
        if (e.Event.event.action == "command.executed") {
          ++executed;
          EXPECT_FALSE(e.Event.command->command.empty()) << e.DedupID;
        }
      }
      EXPECT_LE(executed, exec_calls);
      ++stores;
    }
  }
  EXPECT_EQ(stores, 2);
}

}  // namespace
}  // namespace wispen::openclawsession
