#include "internal/sessionsqlite/sessionsqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsqlite {
namespace {

class OpenSQLiteTest : public testutil::TempHomeTest {
 protected:
  std::string MakeStore(const std::string& path) {
    auto db = sqlite::Database::Open(path, {.read_only = false, .create = true});
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->Exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x');"));
    return path;
  }
};

TEST_F(OpenSQLiteTest, OpensReadOnlyWithPragmas) {
  auto path = MakeStore((Home() / "store with space.db").string());
  auto db = OpenSQLite(path, {"busy_timeout(1000)", "query_only(1)"});
  ASSERT_TRUE(db) << db.error().Message();
  auto cols = TableColumns(*db, "t");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(db->Exec("DELETE FROM t"));
  auto q = db->Prepare("PRAGMA query_only");
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int(0), 1);
}

TEST_F(OpenSQLiteTest, MissingStoreFails) {
  EXPECT_FALSE(OpenSQLite((Home() / "none.db").string(), {"busy_timeout(1000)"}));
}

TEST_F(OpenSQLiteTest, CheckRegularStoreRefusesWhatIsNotAFile) {
  const std::string path = MakeStore((Home() / "state.db").string());
  EXPECT_TRUE(CheckRegularStore(path));  // no journal files: fine
  const std::string fifo = path + "-wal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = CheckRegularStore(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fifo + ": not a regular file");
  EXPECT_TRUE(errors::Is(refused.error(), sys::ErrNotRegular));
  // A missing store is the stat's own error, unlike a missing journal file.
  auto missing = CheckRegularStore((Home() / "none.db").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
}

TEST_F(OpenSQLiteTest, ConfinedStoreIsReadFromASnapshot) {
  auto path = MakeStore((Home() / "wal.db").string());
  {
    auto w = sqlite::Database::Open(path, {.read_only = false});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Exec("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (2, 'y');"));
    // The writer stays open so the WAL holds the second row.
    auto c = sessionfs::Confine(Home().string(), -1, (TempDir() / "snaps").string());
    ASSERT_TRUE(c);
    auto db = OpenSQLite(path, {"busy_timeout(1000)"});
    ASSERT_TRUE(db) << db.error().Message();
    int64_t rows = 0;
    ASSERT_TRUE(db->Query("SELECT count(*) FROM t", {}, [&](const sqlite::Statement& r) -> Status {
      rows = r.Int(0);
      return {};
    }));
    EXPECT_EQ(rows, 2);
    ASSERT_TRUE(db->Close());
    (*c)->Release();
  }
}

}  // namespace
}  // namespace wispen::sessionsqlite
