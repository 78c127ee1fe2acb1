#include "runtimes/warp/cmd/warp.h"

#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

std::string Var(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Len(uint64_t n, const std::string& b) { return Var(n << 3 | 2) + Var(b.size()) + b; }
std::string Int(uint64_t n, uint64_t v) { return Var(n << 3) + Var(v); }

// A task holding a query, an agent text and the request's usage.
std::string TaskBlob() {
  const std::string query = Len(1, "m1") + Len(2, Len(1, "fix the build")) + Len(13, "r1");
  const std::string text = Len(1, "m2") + Len(3, Len(1, "done")) + Len(13, "r1");
  const std::string entry = Len(1, "gpt-x") + Len(2, Len(1, Int(1, 100) + Int(2, 20)));
  const std::string md =
      Len(1, "m3") + Len(13, "r1") + Len(30, Len(2, Len(1, Len(2, Len(1, entry)))) + Int(3, 0));
  return Len(1, "t1") + Len(5, query) + Len(5, text) + Len(5, md);
}

class EndpointWarpTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "warp"});
    return root->Execute(args);
  }
  cli::StringWriter out_;
  cli::StringWriter err_;
};

// warp.sqlite with conversation c1, "Fix build" in /w, and one task.
void MakeWarpDB(const fs::path& db) {
  {
    fs::create_directories(db.parent_path());
    auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(d->Exec(R"(CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY,
              conversation_id TEXT, conversation_data TEXT, last_modified_at TEXT, summary TEXT);
            CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB,
              last_modified_at TEXT);
            CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, conversation_id TEXT, start_ts TEXT,
              working_directory TEXT, model_id TEXT);
            INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at,
              summary) VALUES ('c1', '{}', '2024-05-01 10:00:00',
              '{"title":"Fix build","initial_working_directory":"/w"}');)"));
    auto st = d->Prepare("INSERT INTO agent_tasks (conversation_id, task) VALUES ('c1', ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindBlob(1, TaskBlob()));
    ASSERT_TRUE(st->Step());
  }
}

TEST_F(EndpointWarpTest, StatusListsCollectedConversations) {
  const fs::path db = TempDir() / "warp.sqlite";
  ASSERT_NO_FATAL_FAILURE(MakeWarpDB(db));
  ASSERT_TRUE(Run({"status", "--db", db.string()}));
  EXPECT_EQ(out_.str(),
            "Warp conversations: 1 in " + db.string() + "\n  c1  pending  0 events  Fix build\n");
  auto synced = Run({"sync", "--db", db.string()});
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(out_.str().rfind("Warp sync: 1 conversations, 1 changed, 4 events, 0 errors\n", 0), 0u)
      << out_.str();
  ASSERT_TRUE(Run({"status", "--db", db.string()}));
  EXPECT_EQ(out_.str(),
            "Warp conversations: 1 in " + db.string() + "\n  c1  collected  4 events  Fix build\n");
  ASSERT_TRUE(Run({"status", "--db", db.string(), "--json"}));
  EXPECT_EQ(out_.str(), R"({"databases":[")" + db.string() + R"("],"state_path":")" +
                            (UserBaseDir() / "state" / "warp-sessions.json").string() +
                            R"(","conversations":[{"conversation_id":"c1","database":")" +
                            db.string() +
                            R"(","title":"Fix build","working_directory":"/w",)"
                            R"("updated_at":"2024-05-01T10:00:00Z","tasks":1,)"
                            R"("events_collected":4,"collected":true}]})"
                            "\n");
}

TEST_F(EndpointWarpTest, ADelegatedConversationIsSkippedEvenWithACursor) {
  const fs::path db = TempDir() / "warp.sqlite";
  ASSERT_NO_FATAL_FAILURE(MakeWarpDB(db));
  ASSERT_TRUE(Run({"sync", "--db", db.string()}));
  {
    auto d = sqlite::Database::Open(db.string(), {.read_only = false});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec(R"(UPDATE agent_conversations SET
        conversation_data = '{"orchestration_harness_type":"Claude"}',
        last_modified_at = '2024-05-01 11:00:00')"));
  }
  ASSERT_TRUE(Run({"status", "--db", db.string()}));
  EXPECT_EQ(out_.str(), "Warp conversations: 1 in " + db.string() +
                            "\n  c1  skipped (delegated:claude)  4 events  Fix build\n");
  ASSERT_TRUE(Run({"status", "--db", db.string(), "--json"}));
  EXPECT_NE(out_.str().find(R"("skipped":"delegated:claude")"), std::string::npos) << out_.str();
  auto synced = Run({"sync", "--db", db.string()});
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_NE(out_.str().find(", 0 events, 0 errors\n"), std::string::npos) << out_.str();
}

// With nothing installed: a sync that finds no database, and the status in
// both forms.
TEST_F(EndpointWarpTest, NothingInstalled) {
  ASSERT_TRUE(Run({"sync"}));
  EXPECT_EQ(out_.str(),
            "Warp sync: 0 conversations, 0 changed, 0 events, 0 errors\n"
            "  no Warp database found for this user\n");
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Warp: no warp.sqlite found for this user (pass --db to name one)\n");
  ASSERT_TRUE(Run({"status", "--json"}));
  EXPECT_EQ(out_.str(), R"({"databases":[],"state_path":")" +
                            (UserBaseDir() / "state" / "warp-sessions.json").string() +
                            R"(","conversations":[]})"
                            "\n");
}

TEST_F(EndpointWarpTest, StatePathsOfEachMode) {
  EXPECT_EQ(resolveWarpStatePath("", true),
            (UserBaseDir() / "state" / "warp-sessions.json").string());
  EXPECT_EQ(fs::path(resolveWarpStatePath("", false)).filename(), "warp-state.json");
}

}  // namespace
}  // namespace wispen::cmd
