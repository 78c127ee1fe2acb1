#include "runtimes/warp/store/store.h"

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::warpsession {
namespace {

namespace fs = std::filesystem;

void Exec(const fs::path& db, const std::string& sql) {
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  auto s = d->Exec(sql);
  ASSERT_TRUE(s) << s.error().Message();
}

constexpr const char* kSchema = R"(
CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, conversation_id TEXT,
  conversation_data TEXT, last_modified_at TEXT, summary TEXT);
CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB,
  last_modified_at TEXT);
CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, conversation_id TEXT, start_ts TEXT,
  working_directory TEXT, model_id TEXT);
)";

TEST(WarpStoreTest, TimesAndDelegation) {
  auto ms = [](std::string_view text) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               detail::parseSQLiteTime(text).time_since_epoch())
        .count();
  };
  EXPECT_EQ(ms("2024-05-01 10:00:00"), 1714557600000);
  EXPECT_EQ(ms(" 2024-05-01T10:00:00.5 "), 1714557600500);
  EXPECT_EQ(ms("2024-05-01T10:00:00+02:00"), 1714550400000);
  EXPECT_EQ(ms("2024-05-01 10:00:00Z"), 0);
  EXPECT_EQ(ms("1714557600"), 0);
  EXPECT_EQ(ms(""), 0);

  struct Case {
    const char* type;
    const char* avatar;
    const char* want;
  } cases[] = {{" Claude ", "", "claude"}, {"", " OZ ", ""}, {"", "Gemini", "gemini"},
               {"  ", "", ""}, {"oz", "codex", ""}};
  for (const auto& c : cases) {
    SessionRef r;
    r.Data.OrchestrationHarnessType = c.type;
    r.Data.OrchestrationAvatarID = c.avatar;
    EXPECT_EQ(r.DelegatedHarness(), c.want) << c.type << "/" << c.avatar;
  }
}

class WarpStoreDBTest : public testutil::TempHomeTest {};

TEST_F(WarpStoreDBTest, DiscoveryFindsEveryChannelDatabase) {
  const fs::path state = Home() / ".local" / "state";
  Exec(state / "warp-terminal" / "warp.sqlite", kSchema);
  Exec(state / "warp-terminal" / "tui" / "warp.sqlite", kSchema);
  Exec(state / "warp-oss-preview" / "tui" / "warp.sqlite", kSchema);
  Exec(state / "other" / "warp.sqlite", kSchema);
  testutil::WriteFileOrDie(state / "warp-terminal-file", "x");
  SetEnv("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(DefaultDBPaths(),
            (std::vector<std::string>{(state / "warp-oss-preview/tui/warp.sqlite").string(),
                                      (state / "warp-terminal/warp.sqlite").string(),
                                      (state / "warp-terminal/tui/warp.sqlite").string()}));
  SetEnv("XDG_STATE_HOME", (TempDir() / "xdg").string());
  EXPECT_TRUE(DefaultDBPaths().empty());

  auto win = detail::candidateBases("windows", "C:\\Users\\u", "  ", "");
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].Dir, "C:\\Users\\u\\AppData\\Local\\warp");
  EXPECT_EQ(win[0].Sub, "data");
  EXPECT_TRUE(detail::candidateBases("windows", "", "", "").empty());
  auto mac = detail::candidateBases("darwin", "/Users/u", "", "");
  ASSERT_EQ(mac.size(), 2u);
  EXPECT_EQ(mac[0].Dir,
            "/Users/u/Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support");
  EXPECT_EQ(mac[1].Prefixes, std::vector<std::string>{"dev.warp.Warp"});
  EXPECT_TRUE(detail::candidateBases("linux", "", "", "").empty());
  EXPECT_EQ(NewStores({" ", "/a"}).size(), 1u);
}

TEST_F(WarpStoreDBTest, ListsMergesAndReads) {
  const fs::path app = TempDir() / "app" / "warp.sqlite";
  const fs::path cli = TempDir() / "app" / "tui" / "warp.sqlite";
  Exec(app, kSchema);
  Exec(app, R"(
    INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at, summary)
      VALUES ('c1', '{"agent_name":"helper","is_remote_child":false}', '2024-05-01 10:00:00',
              '{"title":"Fix build"}'),
             ('c2', 'not json', '2024-05-01 09:00:00', NULL),
             ('  ', NULL, NULL, NULL);
    INSERT INTO agent_tasks (conversation_id, task, last_modified_at) VALUES
      ('c1', x'0a027431', '2024-05-01 11:00:00'), ('c1', x'08', NULL),
      ('c1', zeroblob(67108865), NULL), ('c1', zeroblob(67108864), NULL);
    INSERT INTO ai_queries (conversation_id, start_ts, working_directory, model_id) VALUES
      ('c1', '2024-05-01 10:00:05', ' /w ', ' gpt-x '), ('c1', '2024-05-01 09:59:00', '', NULL);
  )");
  Exec(cli, kSchema);
  Exec(cli, R"(
    INSERT INTO agent_conversations (conversation_id, last_modified_at) VALUES
      ('c2', '2024-05-01 09:00:00'), ('c1', '2024-05-01 12:00:00');
  )");
  Listed got = List(NewStores({app.string(), cli.string()}));
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.refs.size(), 2u);
  EXPECT_EQ(got.refs[0].ID, "c2");
  EXPECT_EQ(got.refs[0].DBPath, app.string());  // a tie keeps the first copy
  EXPECT_EQ(got.refs[1].ID, "c1");
  EXPECT_EQ(got.refs[1].DBPath, cli.string());  // the newer copy wins

  Listed one = Store{app.string()}.List();
  ASSERT_FALSE(one.error);
  const SessionRef& c1 = one.refs[0];
  EXPECT_EQ(c1.ID, "c1");
  EXPECT_EQ(c1.ModTimeUnixMS, 1714561200000);  // the newest task's time
  EXPECT_EQ(c1.Tasks, 4);
  EXPECT_EQ(c1.Data.AgentName, "helper");
  EXPECT_EQ(c1.Summary.Title, "Fix build");
  ASSERT_EQ(c1.Queries.size(), 2u);
  EXPECT_EQ(c1.Queries[1].WorkingDirectory, "/w");  // ordered by start time
  EXPECT_EQ(c1.WorkingDirectory, "/w");

  ReadResult r;
  ASSERT_TRUE(Store{app.string()}.Read(c1, r));
  ASSERT_EQ(r.conversation.Tasks.size(), 1u);
  EXPECT_EQ(r.conversation.Tasks[0].ID, "t1");
  EXPECT_EQ(r.malformed, 2);  // x'08' and the 64 MiB of zeros, which is read
  EXPECT_EQ(r.oversized, 1);

  // A missing file lists as empty and fails to read; a broken queries table
  // leaves the conversations without queries and returns its error.
  Store gone{(TempDir() / "none.sqlite").string()};
  EXPECT_TRUE(gone.List().refs.empty());
  ReadResult none;
  Status missing = gone.Read(c1, none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open Warp database: "));
  Exec(app, "DROP TABLE ai_queries; CREATE TABLE ai_queries (conversation_id TEXT, start_ts INT);"
            "CREATE VIEW v AS SELECT 1; DROP TABLE ai_queries; CREATE VIEW ai_queries AS SELECT "
            "conversation_id, start_ts FROM missing_table;");
  Listed partial = Store{app.string()}.List();
  ASSERT_TRUE(partial.error);
  EXPECT_TRUE(partial.error->Message().starts_with("read Warp queries: ")) << partial.error->Message();
  ASSERT_EQ(partial.refs.size(), 2u);
  EXPECT_TRUE(partial.refs[0].Queries.empty());
  EXPECT_EQ(partial.refs[0].WorkingDirectory, "");
}

}  // namespace
}  // namespace wispen::warpsession
