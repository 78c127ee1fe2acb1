#include "runtimes/hermes/store/store.h"

#include <gtest/gtest.h>

#include "runtimes/hermes/store/testdb_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::hermessession {
namespace {

class HermesStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(TempDir());
    path_ = (TempDir() / "state.db").string();
  }
  Store Open() {
    auto s = OpenStore(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : Store();
  }
  std::string path_;
};

TEST_F(HermesStoreTest, ColumnsStandInForMissingOnes) {
  EXPECT_EQ(detail::columns({"a", "c"}, {"a", "b", "c"}), "a, NULL, c");
  EXPECT_EQ(detail::columns({}, {"x"}), "NULL");
}

TEST_F(HermesStoreTest, TimesBecomeTruncatedMilliseconds) {
  EXPECT_EQ(SecondsToMS(12.3456), 12345);
  EXPECT_EQ(SecondsToMS(0), 0);
  EXPECT_EQ(SecondsToMS(-5), 0);
  EXPECT_EQ(SecondsToMS(1700000000.5), 1700000000500);
}

TEST_F(HermesStoreTest, CurrentSchemaListsReadsAndDetails) {
  testdb::Exec(path_, testdb::kCurrentSchema);
  testdb::Exec(path_, R"(
    INSERT INTO sessions (id, source, model, cwd, title, started_at, ended_at, input_tokens,
                          actual_cost_usd, git_branch, model_config, archived)
      VALUES ('b', 'cli', 'openai/GPT-5', '/w', 'second', 20, NULL, 7, 0.5, ' main ',
              '{"_delegate_from":" parent "}', 0),
             ('a', 'cli', NULL, NULL, NULL, 12.3456, 30, NULL, NULL, NULL, 'not json', NULL),
             ('gone', 'cli', NULL, NULL, NULL, 5, NULL, NULL, NULL, NULL, NULL, 1),
             ('z', 'cli', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0);
    INSERT INTO messages (id, session_id, role, content, timestamp, active) VALUES
      (1, 'a', 'user', '   ', 13, 1),
      (2, 'a', 'user', ' first prompt ', 14, NULL),
      (3, 'a', 'assistant', 'reply', 15, 1),
      (4, 'a', 'assistant', 'hidden', 99, 0),
      (5, 'gone', 'user', 'archived prompt', 6, 1),
      (6, 'b', 'user', char(10) || char(10), 21, 1);
  )");
  Store store = Open();
  auto sessions = store.ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().Message();
  // NULL started_at sorts first; NULL archived counts as not archived.
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].ID, "z");
  EXPECT_EQ((*sessions)[0].StartedAtMS, 0);
  const Session& a = (*sessions)[1];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.StartedAtMS, 12345);
  EXPECT_EQ(a.EndedAtMS, 30000);
  EXPECT_EQ(a.LastMessageAtMS, 15000);  // the inactive message at 99 does not count
  EXPECT_EQ(a.Model, "");
  const Session& b = (*sessions)[2];
  EXPECT_EQ(b.Model, "openai/GPT-5");
  EXPECT_EQ(b.CWD, "/w");
  EXPECT_EQ(b.InputTokens, 7);
  EXPECT_EQ(b.ActualCostUSD, 0.5);

  auto all = store.ReadMessages("a", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].Content, " first prompt ");
  EXPECT_TRUE((*all)[1].Active);
  auto after = store.ReadMessages("a", 3);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(*store.LastMessageID("a"), 3);
  EXPECT_EQ(*store.LastMessageID("z"), 0);

  auto details = store.SessionDetails();
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_EQ(details->count("gone"), 0u);
  EXPECT_EQ((*details)["a"].FirstPrompt, "first prompt");
  EXPECT_EQ((*details)["a"].LastMessageAtMS, 15000);
  EXPECT_EQ((*details)["b"].Branch, "main");
  EXPECT_EQ((*details)["b"].DelegateFrom, "parent");
  EXPECT_EQ((*details)["b"].FirstPrompt, "");  // only line breaks, trimmed away
  EXPECT_TRUE(store.Close());
}

TEST_F(HermesStoreTest, OldSchemaReadsWithDefaults) {
  testdb::Exec(path_, testdb::kOldSchema);
  testdb::Exec(path_, R"(
    INSERT INTO sessions VALUES ('s', 'cli', 100);
    INSERT INTO messages VALUES (1, 's', 'user', 'hi', 101), (2, 's', 'assistant', 'yo', 102);
  )");
  Store store = Open();
  auto sessions = store.ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Title, "");
  EXPECT_EQ((*sessions)[0].InputTokens, 0);
  EXPECT_EQ((*sessions)[0].LastMessageAtMS, 102000);
  auto msgs = store.ReadMessages("s", 0);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_TRUE((*msgs)[0].Active);
  EXPECT_EQ((*msgs)[0].ToolCalls, "");
  EXPECT_TRUE(store.SessionDetails());
}

TEST_F(HermesStoreTest, RequiredNullsAndBadNumbersFailTheRead) {
  testdb::Exec(path_, testdb::kOldSchema);
  testdb::Exec(path_,
               "INSERT INTO sessions VALUES ('s', 'cli', 1);"
               "INSERT INTO messages VALUES (1, 's', NULL, 'x', 2);");
  {
    Store store = Open();
    EXPECT_TRUE(store.ListSessions());
    auto msgs = store.ReadMessages("s", 0);
    ASSERT_FALSE(msgs);
    EXPECT_EQ(msgs.error().Message(),
              "read messages row: column \"role\": NULL where a text is required");
  }
  testdb::Exec(path_, "INSERT INTO sessions VALUES ('t', NULL, 2);");
  {
    Store store = Open();
    EXPECT_FALSE(store.ListSessions());
  }
  testdb::Exec(path_,
               "DELETE FROM sessions WHERE id = 't';"
               "INSERT INTO sessions VALUES ('u', 'cli', 'soon');");
  Store store = Open();
  auto listed = store.ListSessions();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(),
            "read sessions row: column \"started_at\": \"soon\" is not a number");
}

TEST_F(HermesStoreTest, OpenFailsForMissingFilesAndNonDatabases) {
  EXPECT_FALSE(OpenStore(path_));
  testutil::WriteFileOrDie(path_, "this is not a database, just some text that is long enough");
  EXPECT_FALSE(OpenStore(path_));
}

}  // namespace
}  // namespace wispen::hermessession
