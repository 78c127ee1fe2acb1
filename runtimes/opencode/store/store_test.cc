#include "runtimes/opencode/store/store.h"

#include <gtest/gtest.h>

#include "runtimes/opencode/store/testdb_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::opencodesession {
namespace storetest {

namespace fs = std::filesystem;

class OpenCodeStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Data() const { return TempDir() / "data"; }
  Store Open(const std::string& harness = "opencode") {
    auto s = NewStoreForHarness(Data().string(), harness);
    EXPECT_TRUE(s);
    return *s;
  }
};

TEST_F(OpenCodeStoreTest, ListsSQLiteSessionsOfEitherSchema) {
  const fs::path db = Data() / "opencode.db";
  testdb::CreateSchema(db);
  testdb::AddSession(db, "s1", 1760000000, 0);
  testdb::AddSession(db, "s0", 1760000000000, 1760000005000, "  ");
  testdb::Run(db, "INSERT INTO session (id) VALUES (?)", {std::string(" ")});
  testdb::Exec(db,
               "CREATE TABLE session_v2 (id TEXT, title TEXT, project_worktree TEXT, "
               "time_created INTEGER, parent_id TEXT)");
  testdb::Run(db,
              "INSERT INTO session_v2 (id, title, project_worktree, time_created, parent_id) "
              "VALUES (?, ?, ?, ?, ?)",
              {std::string("s0"), std::string(""), std::string("/wt"), int64_t{1760000001},
               std::string("parent")});
  Store store = Open();
  EXPECT_TRUE(store.Exists());
  auto [refs, err] = store.List();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(refs.size(), 2u);
  // session_v2 is read first and wins; the list runs by update time.
  EXPECT_EQ(refs[1].ID, "s0");
  EXPECT_EQ(refs[1].Directory, "/wt");
  EXPECT_EQ(refs[1].Title, "Untitled Session");
  EXPECT_EQ(refs[1].Preview, "(No preview)");
  EXPECT_EQ(refs[1].UpdatedAtUnixMS, 1760000001000);
  EXPECT_EQ(refs[1].RelatedTo, "parent");
  EXPECT_EQ(refs[1].RelationshipType, "subagent");
  // No update time: the creation time, in seconds, counts.
  EXPECT_EQ(refs[0].ID, "s1");
  EXPECT_EQ(refs[0].Kind, "sqlite");
  EXPECT_EQ(refs[0].Title, "Fix it");
  EXPECT_EQ(refs[0].Directory, "/work/app");
  EXPECT_EQ(refs[0].CreatedAtUnixMS, 1760000000000);
  EXPECT_EQ(refs[0].UpdatedAtUnixMS, 1760000000000);
  EXPECT_EQ(refs[0].SizeBytes, static_cast<int64_t>(fs::file_size(db)));
  EXPECT_EQ(refs[0].SourcePath, db.string());
}

TEST_F(OpenCodeStoreTest, ReadsMessagesPartsAndSessionMessagesInSeconds) {
  const fs::path db = Data() / "opencode.db";
  testdb::CreateSchema(db);
  testdb::StandardSession(db);
  // Rows in seconds: compared with the latest message time in milliseconds
  // they are still later, and they are read.
  testdb::Exec(db,
               "CREATE TABLE session_message (id TEXT, session_id TEXT, type TEXT, seq INTEGER, "
               "time_created INTEGER, data TEXT)");
  const std::string q =
      "INSERT INTO session_message (id, session_id, type, seq, time_created, data) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  testdb::Run(db, q,
              {std::string("sm2"), std::string("s1"), std::string("user"), int64_t{2},
               int64_t{1760000100}, std::string(R"({"text":"second"})")});
  testdb::Run(db, q,
              {std::string("sm1"), std::string("s1"), std::string("user"), int64_t{1},
               int64_t{1760000050}, std::string(R"({"text":"first"})")});
  testdb::Run(db, q,
              {std::string("old"), std::string("s1"), std::string("user"), int64_t{0},
               int64_t{1760000001}, std::string(R"({"text":"already read"})")});
  testdb::Run(db, q,
              {std::string("ms"), std::string("s1"), std::string("user"), int64_t{3},
               int64_t{1760000200000}, std::string(R"({"text":"millis"})")});
  Store store = Open();
  auto [refs, err] = store.List();
  ASSERT_EQ(refs.size(), 1u);
  auto records = store.Read(refs[0]);
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 6u);
  EXPECT_EQ((*records)[0].Type, "user_message");
  EXPECT_EQ((*records)[0].Content, "hello");
  EXPECT_EQ((*records)[1].Type, "tool_result");
  EXPECT_EQ((*records)[2].Type, "token_usage");
  EXPECT_EQ((*records)[3].Content, "first");
  EXPECT_EQ((*records)[3].Order, 4);
  EXPECT_EQ((*records)[3].TimestampMS, 1760000050000);
  EXPECT_EQ((*records)[4].Content, "second");
  EXPECT_EQ((*records)[5].Content, "millis");
}

TEST_F(OpenCodeStoreTest, ReadErrors) {
  Store store = Open();
  TraceRef ref;
  ref.ID = "x";
  ref.Kind = "other";
  auto got = store.Read(ref);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(unknown opencode source kind "other")");
  const fs::path db = Data() / "opencode.db";
  testdb::CreateSchema(db);
  testdb::Exec(db, "CREATE TABLE session_message (id TEXT, session_id TEXT)");
  ref.Kind = "sqlite";
  got = store.Read(ref);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("read opencode session messages: ")) <<
      got.error().Message();
}

TEST_F(OpenCodeStoreTest, LegacyTree) {
  const fs::path storage = Data() / "storage";
  testdb::WriteFile(storage / "project" / "prj.json", R"({"worktree":"/repo"})");
  testdb::WriteFile(storage / "session" / "prj" / "ses_a.json",
                    R"({"id":"ses_a","title":"Legacy","directory":"/other",)"
                    R"("time":{"created":1700000000,"updated":1700000005}})");
  testdb::WriteFile(storage / "session" / "prj" / "ses_arch.json",
                    R"({"id":"ses_arch","time":{"archived":"TRUE"}})");
  testdb::WriteFile(storage / "session" / "prj" / "ses_dup.json", R"({"id":"dup"})");
  // Exactly 1 MiB is listed, one byte more is not.
  std::string big = R"({"id":"big"})";
  big.resize(1048576, ' ');
  testdb::WriteFile(storage / "session" / "prj" / "big.json", big);
  big.push_back(' ');
  testdb::WriteFile(storage / "session" / "prj" / "bigger.json", big);
  testdb::WriteFile(storage / "message" / "ses_a" / "msg_1.json",
                    R"({"id":"msg_1","role":"user","time":{"created":1700000001000}})");
  for (const char* name : {"p10", "p9", "a"}) {
    testdb::WriteFile(storage / "part" / "msg_1" / (std::string(name) + ".json"),
                      std::string(R"({"type":"text","text":")") + name + R"("})");
  }
  const fs::path db = Data() / "opencode.db";
  testdb::CreateSchema(db);
  testdb::AddSession(db, "dup", 1, 2);

  Store store = Open();
  auto [refs, err] = store.List();
  ASSERT_FALSE(err) << err->Message();
  std::vector<std::string> ids;
  for (const TraceRef& r : refs) ids.push_back(r.ID + "/" + r.Kind);
  EXPECT_EQ(ids, (std::vector<std::string>{"dup/sqlite", "ses_a/legacy", "big/legacy"}));
  const TraceRef& legacy = refs[1];
  EXPECT_EQ(legacy.Directory, "/repo");
  EXPECT_EQ(legacy.Title, "Legacy");
  EXPECT_EQ(legacy.CreatedAtUnixMS, 1700000000000);
  EXPECT_EQ(legacy.UpdatedAtUnixMS, 1700000005000);
  auto records = store.Read(legacy);
  ASSERT_TRUE(records) << records.error().Message();
  std::vector<std::string> texts;
  for (const Record& r : *records) texts.push_back(r.Content);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "p9", "p10"}));
  EXPECT_EQ((*records)[0].NativeID, "msg_1:a");
}

TEST(NaturalLess, FirstNumberThenBytes) {
  EXPECT_TRUE(detail::naturalLess("a.json", "p9.json"));
  EXPECT_TRUE(detail::naturalLess("p9.json", "p10.json"));
  EXPECT_FALSE(detail::naturalLess("p10.json", "p9.json"));
  EXPECT_EQ(detail::firstNumber("x99999999999999999999999"), INT64_MAX);
}

TEST_F(OpenCodeStoreTest, PathsAndDefaults) {
  auto db = NewStoreForHarness("/d/x/../kilo.db", "kilo_code");
  EXPECT_EQ(db->SQLitePath, "/d/kilo.db");
  EXPECT_EQ(db->DataDir, "/d");
  EXPECT_EQ(db->LegacyStorageDir, "/d/storage");
  auto upper = NewStoreForHarness("/d/KILO.DB", "kilo_code");
  EXPECT_EQ(upper->DataDir, "/d/KILO.DB");
  EXPECT_EQ(upper->SQLitePath, "/d/KILO.DB/kilo.db");
  SetEnv("XDG_DATA_HOME", std::nullopt);
  SetEnv("HOME", "");
  auto none = NewStoreForHarness("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "opencode data directory is empty");
  SetEnv("HOME", Home().string());
  SetEnv("OPENCODE_DB", "custom.db");
  auto dflt = NewStoreForHarness("", "");
  EXPECT_EQ(dflt->DataDir, (Home() / ".local" / "share" / "opencode").string());
  EXPECT_EQ(dflt->SQLitePath, (Home() / ".local" / "share" / "opencode" / "custom.db").string());
}

TEST_F(OpenCodeStoreTest, KiloDatabaseChoice) {
  const fs::path dir = TempDir() / "xdg" / "kilo";
  SetEnv("XDG_DATA_HOME", (TempDir() / "xdg").string());
  auto path = [] { return NewStoreForHarness("", "kilo_code")->SQLitePath; };
  const std::string main_db = (dir / "kilo.db").string();
  EXPECT_EQ(path(), main_db);
  testdb::WriteFile(dir / "kilo-beta.db", "");
  EXPECT_EQ(path(), (dir / "kilo-beta.db").string());
  SetEnv("KILO_DISABLE_CHANNEL_DB", " OFF ");
  EXPECT_EQ(path(), (dir / "kilo-beta.db").string());
  SetEnv("KILO_DISABLE_CHANNEL_DB", "1");
  EXPECT_EQ(path(), main_db);
  SetEnv("KILO_DISABLE_CHANNEL_DB", std::nullopt);
  testdb::WriteFile(dir / "kilo-nightly.db", "");
  EXPECT_EQ(path(), main_db);
  testdb::WriteFile(dir / "opencode-x.db", "");
  EXPECT_EQ(path(), (dir / "opencode-x.db").string());
  testdb::WriteFile(dir / "kilo.db", "");
  EXPECT_EQ(path(), main_db);
  SetEnv("KILO_DB", ":memory:");
  EXPECT_EQ(path(), main_db);
  SetEnv("KILO_DB", "sub/k.db");
  EXPECT_EQ(path(), (dir / "sub" / "k.db").string());
  SetEnv("KILO_DB", "/abs//k.db");
  EXPECT_EQ(path(), "/abs/k.db");
}

}  // namespace storetest
}  // namespace wispen::opencodesession
