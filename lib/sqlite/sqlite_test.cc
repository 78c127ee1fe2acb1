#include "lib/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::sqlite {
namespace {

namespace fs = std::filesystem;

class SQLiteTest : public testutil::TempHomeTest {
 protected:
  std::string MakeStore(const std::string& name, bool wal = false) {
    std::string path = (TempDir() / name).string();
    auto db = Database::Open(path, {.read_only = false, .create = true});
    EXPECT_TRUE(db) << db.error().Message();
    if (wal) {
      EXPECT_TRUE(db->Exec("PRAGMA journal_mode=WAL"));
    }
    EXPECT_TRUE(db->Exec("CREATE TABLE sessions(id TEXT PRIMARY KEY, title TEXT, n INTEGER);"
                         "INSERT INTO sessions VALUES('a', 'first', 1), ('b', 'second', 2);"));
    return path;
  }
};

TEST(File, Uris) {
  struct Case {
    std::string path;
    std::map<std::string, std::vector<std::string>> query;
    std::string want;
  } cases[] = {
      {"/var/lib/x.db", {}, "file:///var/lib/x.db"},
      {"/var/lib/x.db",
       {{"mode", {"ro"}}, {"_pragma", {"busy_timeout(1000)", "query_only(1)"}}},
       "file:///var/lib/x.db?_pragma=busy_timeout%281000%29&_pragma=query_only%281%29&mode=ro"},
      {"/a b/c#d?e.db", {}, "file:///a%20b/c%23d%3Fe.db"},
      {"/x/a@b+c;d=e.db", {{"k y", {"v w"}}}, "file:///x/a@b+c;d=e.db?k+y=v+w"},
  };
  for (const auto& c : cases) EXPECT_EQ(File(c.path, c.query), c.want) << c.path;
}

TEST(File, RelativePathBecomesAbsolute) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(File("sub/store.db"), "file://" + detail::PathEscape(cwd + "/sub/store.db"));
}

TEST(ParsePragma, Forms) {
  std::string n, v;
  EXPECT_TRUE(detail::ParsePragma("busy_timeout(1000)", &n, &v));
  EXPECT_EQ(n, "busy_timeout");
  EXPECT_EQ(v, "1000");
  for (const char* bad : {"busy_timeout", "(1)", "x()", "x(1); DROP TABLE t", "x(1)y", "x('a')",
                          "x y(1)", "x(1 2)"}) {
    EXPECT_FALSE(detail::ParsePragma(bad, &n, &v)) << bad;
  }
}

TEST_F(SQLiteTest, ReadOnlyUriWithPragmasAndBoundQuery) {
  auto path = MakeStore("store.db");
  auto uri = File(path, {{"mode", {"ro"}}, {"_pragma", {"busy_timeout(1000)"}}});
  auto db = Database::Open(uri, {.pragmas = {"busy_timeout(1000)", "query_only(1)"}});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Ping());

  auto check = db->Prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->Step());
  EXPECT_EQ(check->Int(0), 1000);

  std::vector<std::string> titles;
  // A hostile value stays a value: it is bound, never spliced.
  for (std::string id : {"a", "b' OR '1'='1"}) {
    auto st = db->Query("SELECT title, n FROM sessions WHERE id = ?", {id},
                        [&](const Statement& row) -> Status {
                          titles.push_back(row.Text(0));
                          EXPECT_EQ(row.Type(1), ColumnType::kInteger);
                          return {};
                        });
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(titles, std::vector<std::string>{"first"});

  // Read-only: writing fails.
  EXPECT_FALSE(db->Exec("INSERT INTO sessions VALUES('c', 'x', 3)"));
}

TEST_F(SQLiteTest, OpenErrors) {
  EXPECT_FALSE(Database::Open(File((TempDir() / "missing.db").string(), {{"mode", {"ro"}}})));
  auto path = MakeStore("s.db");
  auto bad = Database::Open(path, {.pragmas = {"busy_timeout(1); DROP TABLE sessions"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid pragma"), std::string::npos);
  auto db = Database::Open(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Prepare("SELEC nonsense"));
  auto stmt = db->Prepare("SELECT ?");
  ASSERT_TRUE(stmt);
  EXPECT_FALSE(stmt->BindAll({int64_t{1}, int64_t{2}}));
}

// Values bound by reference are read when the statement steps; an empty
// view, even one without storage, is the empty value and not NULL.
TEST_F(SQLiteTest, BindByReference) {
  auto path = MakeStore("ref.db");
  auto db = Database::Open(path, {.read_only = false});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE r (t TEXT, b BLOB)"));
  auto ins = db->Prepare("INSERT INTO r VALUES (?, ?)");
  ASSERT_TRUE(ins);
  std::string text = "first", blob("\0\x01\x02", 3);
  for (auto [t, b] : {std::pair<std::string_view, std::string_view>{text, blob},
                      std::pair<std::string_view, std::string_view>{{}, {}}}) {
    ASSERT_TRUE(ins->Reset());
    ASSERT_TRUE(ins->BindTextRef(1, t));
    ASSERT_TRUE(ins->BindBlobRef(2, b));
    auto done = ins->Step();
    ASSERT_TRUE(done);
  }
  ASSERT_TRUE(ins->ClearBindings());
  std::vector<std::string> got;
  ASSERT_TRUE(db->Query("SELECT typeof(t), t, typeof(b), hex(b) FROM r ORDER BY rowid", {},
                        [&](const Statement& s) -> Status {
                          got.push_back(s.Text(0) + ":" + s.Text(1) + ":" + s.Text(2) + ":" +
                                        s.Text(3));
                          return {};
                        }));
  EXPECT_EQ(got, (std::vector<std::string>{"text:first:blob:000102", "text::blob:"}));
}

TEST_F(SQLiteTest, TableColumns) {
  auto path = MakeStore("cols.db");
  auto db = Database::Open(path);
  ASSERT_TRUE(db);
  auto cols = TableColumns(*db, "sessions");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::set<std::string>{"id", "title", "n"}));
  auto none = TableColumns(*db, "no_such_table");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto odd = TableColumns(*db, "x') UNION SELECT 'y");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
}

TEST_F(SQLiteTest, ExclusiveWriterGivesBusyWithinTimeout) {
  auto path = MakeStore("busy.db");
  auto writer = Database::Open(path, {.read_only = false});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Exec("BEGIN EXCLUSIVE; UPDATE sessions SET n = 5 WHERE id = 'a';"));

  auto reader = Database::Open(File(path, {{"mode", {"ro"}}}), {.pragmas = {"busy_timeout(50)"}});
  ASSERT_TRUE(reader);
  auto st = reader->Query("SELECT count(*) FROM sessions", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrBusy)) << st.error().Message();

  ASSERT_TRUE(writer->Exec("COMMIT"));
  int64_t n = 0;
  ASSERT_TRUE(reader->Query("SELECT n FROM sessions WHERE id = ?", {std::string("a")},
                            [&](const Statement& row) -> Status {
                              n = row.Int(0);
                              return {};
                            }));
  EXPECT_EQ(n, 5);
}

TEST_F(SQLiteTest, WalStoreReadableWhileWriterHoldsExclusive) {
  auto path = MakeStore("wal.db", /*wal=*/true);
  auto writer = Database::Open(path, {.read_only = false});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Exec("BEGIN EXCLUSIVE; UPDATE sessions SET n = 9;"));
  auto reader = Database::Open(File(path, {{"mode", {"ro"}}}), {.busy_timeout_ms = 50});
  ASSERT_TRUE(reader);
  int64_t sum = 0;
  ASSERT_TRUE(reader->Query("SELECT sum(n) FROM sessions", {}, [&](const Statement& row) -> Status {
    sum = row.Int(0);
    return {};
  }));
  EXPECT_EQ(sum, 3);  // the committed state
  ASSERT_TRUE(writer->Exec("COMMIT"));
}


// A database kept as the program's own state is not opened through a link
// planted at its path or at one of its journals: the link's target keeps
// its bytes and gets no tables. Without the state path the same open
// follows the link.
TEST_F(SQLiteTest, StatePathRefusesPlantedLinks) {
  const std::string other = MakeStore("other.db");
  const std::string before = testutil::ReadFileOrDie(other);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path dir = TempDir() / (std::string("state") + suffix);
    fs::create_directories(dir);
    const fs::path db = dir / "history.db";
    const fs::path planted(db.string() + suffix);
    fs::create_symlink(*suffix == '\0' ? fs::path(other) : dir / "elsewhere", planted);
    auto opened = Database::Open(
        File(db.string()), {.read_only = false, .create = true, .state_path = db.string()});
    ASSERT_FALSE(opened) << suffix;
    EXPECT_EQ(opened.error().Message(),
              "state file " + planted.string() + " is a symbolic link, which is not followed");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  }
  EXPECT_EQ(testutil::ReadFileOrDie(other), before);

  const fs::path plain = TempDir() / "state" / "plain.db";
  auto fine = Database::Open(plain.string(),
                             {.read_only = false, .create = true, .state_path = plain.string()});
  ASSERT_TRUE(fine) << fine.error().Message();
  ASSERT_TRUE(fine->Exec("CREATE TABLE t(x)"));
}

}  // namespace
}  // namespace wispen::sqlite
