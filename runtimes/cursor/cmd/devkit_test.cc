#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "runtimes/cursor/cmd/devkit.h"
#include "runtimes/cursor/store/testdb_test.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunCollect(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

Status RunCursor(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  return cmd::RunDevkitCursor(args, in, out);
}

namespace fs = std::filesystem;
namespace testdb = cursorsession::testdb;

class DevkitCursorTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_ = TempDir() / "state.vscdb";
    projects_ = TempDir() / "projects";
  }
  std::pair<std::string, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunCursor(args, in, out);
    return {out.str(), s ? "" : s.error().Message()};
  }
  static std::vector<json::Value> Lines(const std::string& text) {
    std::vector<json::Value> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<absent>";
    }
    return cur->is_string() || cur->is_number() ? cur->text() : "<other>";
  }
  std::vector<std::string> Stores() const {
    return {"--global-db", db_.string(), "--projects-dir", projects_.string()};
  }
  fs::path db_;
  fs::path projects_;
};

TEST_F(DevkitCursorTest, TranscriptFixturePrintsItsEvents) {
  const fs::path workspace = TempDir() / "work" / "my-app";
  fs::create_directories(workspace);
  std::string folder = workspace.string();
  std::replace(folder.begin(), folder.end(), '/', '-');
  const std::string id = "7f3c2d10-aaaa-bbbb-cccc-0123456789ab";
  testutil::WriteFileOrDie(
      projects_ / folder / "agent-transcripts" / (id + ".jsonl"),
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query> hello </user_query>"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"Reading it."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{"path":"/src/main.go"}}]}})"
      "\n"
      R"({"role":"tool","message":{"content":"{\"tool_call_id\":\"toolu_1\",\"tool_result\":\"package main\"}"}})"
      "\n");
  std::vector<std::string> args = {"sync", "--print"};
  for (const auto& a : Stores()) args.push_back(a);
  auto [out, err] = Run(args);
  ASSERT_EQ(err, "");
  auto events = Lines(out);
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::string> actions = {"prompt.submitted", "agent.message", "tool.invoked",
                                            "file.read"};
  const std::vector<std::string> keys = {
      "agent_transcript:" + id + ":1:entry-1:user_message",
      "agent_transcript:" + id + ":2:entry-2:agent_text",
      "agent_transcript:" + id + ":3:entry-2:tool_call:tool_call",
      "agent_transcript:" + id + ":4:entry-3:tool_result:tool_result"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const json::Value& e = events[i];
    EXPECT_EQ(At(e, {"event", "action"}), actions[i]);
    EXPECT_EQ(At(e, {"harness", "name"}), "cursor");
    EXPECT_EQ(At(e, {"harness", "collection_method"}), "poll");
    EXPECT_EQ(At(e, {"origin"}), "local");
    EXPECT_EQ(At(e, {"event", "fidelity"}), "observed");
    EXPECT_EQ(At(e, {"session", "id"}), id);
    EXPECT_EQ(At(e, {"session", "working_directory"}), workspace.string());
  }
  EXPECT_EQ(At(events[0], {"prompt", "text"}), "hello");
  EXPECT_EQ(At(events[3], {"file", "path"}), "/src/main.go");
  EXPECT_EQ(At(events[3], {"file", "operation"}), "read");
  // The native id of a tool call already ends in ":tool_call"; the key adds
  // the record type after it.
  EXPECT_EQ(At(events[0], {"event", "id"}), testdb::Uuid5(keys[0]));
  EXPECT_EQ(At(events[1], {"event", "id"}), testdb::Uuid5(keys[1]));
  EXPECT_EQ(At(events[2], {"event", "id"}),
            testdb::Uuid5("agent_transcript:" + id + ":3:entry-2:tool_call:tool_call"));
  EXPECT_EQ(At(events[3], {"event", "id"}),
            testdb::Uuid5("agent_transcript:" + id + ":4:entry-3:tool_result:tool_result"));
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
}

TEST_F(DevkitCursorTest, GlobalStorageFixtureListAndEmail) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  testdb::Put(db_, "cursorAuth/cachedEmail", R"("dev@example.test")", "ItemTable");
  testutil::WriteFileOrDie(
      projects_ / "p" / "agent-transcripts" / (std::string(testdb::kComposerID) + ".jsonl"),
      R"({"role":"user","text":"twin"})"
      "\n");
  std::vector<std::string> args = {"sync", "--print"};
  for (const auto& a : Stores()) args.push_back(a);
  auto [out, err] = Run(args);
  ASSERT_EQ(err, "");
  auto events = Lines(out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(At(events[0], {"event", "action"}), "prompt.submitted");
  EXPECT_EQ(At(events[1], {"event", "action"}), "tool.invoked");
  EXPECT_EQ(At(events[2], {"event", "action"}), "command.executed");
  EXPECT_EQ(At(events[2], {"command", "command"}), "make");
  EXPECT_EQ(At(events[2], {"command", "duration_ms"}), "1500");
  EXPECT_EQ(At(events[0], {"model"}), "<absent>");

  std::vector<std::string> list = {"list"};
  for (const auto& a : Stores()) list.push_back(a);
  auto collected = Lines(Run(list).first);
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(At(collected[0], {"kind"}), "global_storage");
  EXPECT_EQ(At(collected[0], {"title"}), "Build it");
  for (const char* key :
       {"id", "kind", "source_path", "title", "preview", "workspace", "updated_at_ms",
        "created_at_ms", "size_bytes", "relationship_type", "related_to"}) {
    EXPECT_NE(collected[0].Find(key), nullptr) << key;
  }
  list.push_back("--all");
  EXPECT_EQ(Lines(Run(list).first).size(), 2u);

  EXPECT_EQ(Run({"email", "--global-db", db_.string()}).first, "dev@example.test\n");
  EXPECT_EQ(Run({"email", "--global-db", (TempDir() / "none").string()}).first, "\n");
  EXPECT_EQ(Run({"bogus"}).second.rfind("usage: cursor sync", 0), 0u);

  // The same pass through the collect table: the first --store is the
  // database, the second the projects folder.
  std::istringstream in;
  std::ostringstream collected_out;
  const std::vector<std::string> collect = {"cursor",  "--store",          db_.string(),
                                            "--store", projects_.string(), "--print"};
  ASSERT_TRUE(RunCollect(collect, in, collected_out));
  auto printed = Lines(collected_out.str());
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(At(printed[3], {"events_emitted"}), "3");
}

TEST_F(DevkitCursorTest, WritingSyncPrintsTheSummaryBeforeAnError) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  const fs::path state = TempDir() / "s" / "cursor.json";
  const fs::path log = TempDir() / "runtime.jsonl";
  std::vector<std::string> args = {"sync", "--state", state.string(), "--log-path", log.string()};
  for (const auto& a : Stores()) args.push_back(a);
  auto [out, err] = Run(args);
  ASSERT_EQ(err, "");
  EXPECT_EQ(out,
            R"({"traces":1,"traces_changed":1,"events_emitted":3,"errors":0,"malformed_items":0,)"
            R"("events_retained":3,"events_rotated_out":0,"retention_limited":false})"
            "\n");
  const std::string log_bytes = testutil::ReadFileOrDie(log);
  const std::string saved = testutil::ReadFileOrDie(state);
  auto [again, again_err] = Run(args);
  EXPECT_NE(again.find(R"("events_emitted":0)"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(log), log_bytes);
  EXPECT_EQ(testutil::ReadFileOrDie(state), saved);

  testutil::WriteFileOrDie(state, "{");
  auto [bad, bad_err] = Run(args);
  EXPECT_EQ(bad.rfind(R"({"traces":1,"traces_changed":0,"events_emitted":0)", 0), 0u) << bad;
  EXPECT_EQ(bad_err.rfind("read Cursor collector state " + state.string() + ": ", 0), 0u)
      << bad_err;
}

}  // namespace
}  // namespace wispen::devkit
