#include "runtimes/devin/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtimes/devin/store/testdb_test.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::devinsession {
namespace {

namespace fs = std::filesystem;

class DevinStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_ = TempDir() / "sessions.db";
  }
  fs::path db_;
};

TEST_F(DevinStoreTest, DefaultPathIsInTheHome) {
  EXPECT_EQ(DefaultDBPath(), (Home() / ".local/share/devin/cli/sessions.db").string());
}

TEST_F(DevinStoreTest, ListsSessionsWithTheirTimes) {
  testdb::Exec(db_, testdb::kSchema);
  // id, hidden, created_at, last_activity_at (SQL literals).
  testdb::Exec(db_, R"(
INSERT INTO sessions (id, model, hidden, created_at, last_activity_at) VALUES
  ('b', 'p/m', NULL, 20, NULL),
  ('a', NULL, 2, 20, 0),
  ('c', NULL, 0, NULL, -5),
  ('big', NULL, 0, 9223372036854775, 253402300800),
  (NULL, NULL, 0, 1, 1),
  (X'07', NULL, 0, 2, 2);
)");
  auto store = OpenStore(db_.string());
  ASSERT_TRUE(store) << store.error().Message();
  std::vector<Error> bad;
  auto got = store->ListSessions(&bad);
  ASSERT_TRUE(got) << got.error().Message();
  struct Want {
    std::string id;
    bool hidden;
    int64_t created, last;
  };
  // Ordered by created_at (NULL first), then id; unknown and overflowing
  // seconds read as 0.
  const std::vector<Want> want = {
      {"c", false, 0, 0}, {"a", true, 20000, 0}, {"b", false, 20000, 0}, {"big", false, 0, 0}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ((*got)[i].ID, want[i].id);
    EXPECT_EQ((*got)[i].Hidden, want[i].hidden);
    EXPECT_EQ((*got)[i].CreatedAtMS, want[i].created);
    EXPECT_EQ((*got)[i].LastActivityAtMS, want[i].last);
  }
  EXPECT_EQ((*got)[2].Model, "p/m");
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].Message(), "read Devin sessions database: row 2: the id is NULL");
  EXPECT_EQ(bad[1].Message(), "read Devin sessions database: row 3: the id is not text");
  EXPECT_TRUE(store->Close());
}

TEST_F(DevinStoreTest, OptionalColumnsMayBeMissing) {
  testdb::Exec(db_, R"(
CREATE TABLE sessions (id TEXT);
CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id TEXT, node_id INTEGER,
  chat_message TEXT, created_at INTEGER);
INSERT INTO sessions VALUES ('z'), ('y');
INSERT INTO message_nodes VALUES (1, 'y', 10, '{}', 5), (2, 'y', 11, '{}', 0), (3, 'z', 12, '{}', 1);
)");
  auto store = OpenStore(db_.string());
  ASSERT_TRUE(store) << store.error().Message();
  auto sessions = store->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].ID, "y");  // by id alone
  EXPECT_EQ((*sessions)[0].CreatedAtMS, 0);

  auto first = store->ReadRows("y", 0, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].RowID, 1);
  EXPECT_EQ((*first)[0].NodeID, 10);
  EXPECT_FALSE((*first)[0].ParentNodeID);
  EXPECT_EQ((*first)[0].NodeMetadata, "");
  EXPECT_EQ((*first)[0].CreatedAtMS, 5000);
  auto rest = store->ReadRows("y", 1, 500);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].CreatedAtMS, 0);
  auto none = store->ReadRows("y", 2, 500);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto last = store->LastRowID("y");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 2);
  auto empty = store->LastRowID("nobody");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
}

TEST_F(DevinStoreTest, RefusesDatabasesWithoutRequiredColumns) {
  struct Case {
    const char* name;
    const char* sql;
    const char* missing;
  } cases[] = {
      {"no tables", "CREATE TABLE other (x);", "sessions.id"},
      {"no message_nodes", "CREATE TABLE sessions (id TEXT);", "message_nodes.row_id"},
      {"no created_at",
       "CREATE TABLE sessions (id TEXT); CREATE TABLE message_nodes (row_id INTEGER, session_id "
       "TEXT, node_id INTEGER, chat_message TEXT);",
       "message_nodes.created_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_);
    testdb::Exec(db_, c.sql);
    auto store = OpenStore(db_.string());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "Devin sessions database " + db_.string() +
                                           " is missing required column " + c.missing);
  }
  // A FIFO in the database's place is refused without blocking the open.
  fs::remove(db_);
  ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0);
  auto fifo = OpenStore(db_.string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), db_.string() + ": " + std::string(sys::ErrNotRegular.text));
  // A file that is no database fails in the SQLite layer.
  fs::remove(db_);
  testutil::WriteFileOrDie(db_, std::string(4096, 'x'));
  EXPECT_FALSE(OpenStore(db_.string()));
}

TEST_F(DevinStoreTest, PriorMessageIDsInChunks) {
  testdb::Session(db_, "s", "", 1);
  testdb::Session(db_, "other", "", 1);
  {
    auto d = testdb::Open(db_);
    ASSERT_TRUE(d.Exec("BEGIN"));
    for (int64_t n = 1; n <= 1200; ++n) {
      std::string chat = n == 7 ? R"({"role":"user"})"
                                : R"({"message_id":"id-)" + std::to_string(n) + R"("})";
      ASSERT_TRUE(d.Query("INSERT INTO message_nodes (session_id, node_id, chat_message, "
                          "created_at) VALUES ('s', ?, ?, 1)",
                          {n, chat}, [](const sqlite::Statement&) -> Status { return {}; }));
    }
    ASSERT_TRUE(d.Query("INSERT INTO message_nodes (session_id, node_id, chat_message, "
                        "created_at) VALUES ('other', 5000, '{\"message_id\":\"x\"}', 1)",
                        {}, [](const sqlite::Statement&) -> Status { return {}; }));
    ASSERT_TRUE(d.Exec("COMMIT"));
  }
  auto store = OpenStore(db_.string());
  ASSERT_TRUE(store);
  std::vector<int64_t> ids;
  for (int64_t n = 1; n <= 1199; ++n) ids.push_back(n);
  ids.push_back(5000);
  auto empty = store->priorMessageIDs("s", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(store->prior_statements(), 0);
  auto got = store->priorMessageIDs("s", ids);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(store->prior_statements(), 3);
  EXPECT_EQ(got->size(), 1199u);
  EXPECT_EQ(got->at(1), "id-1");
  EXPECT_EQ(got->at(1199), "id-1199");
  EXPECT_EQ(got->at(7), "");
  EXPECT_EQ(got->count(5000), 0u);
}

}  // namespace
}  // namespace wispen::devinsession
