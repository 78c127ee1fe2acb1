#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/sessionfs/sessionfs.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionfs {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    home_ = Home().string();
    parent_ = (TempDir() / "snapshots").string();
  }
  std::shared_ptr<Confinement> Activate() {
    auto c = Confine(home_, -1, parent_);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::string Store(const std::string& name, std::string bytes, bool wal = false) {
    std::string path = home_ + "/" + name;
    EXPECT_TRUE(sys::WriteFile(path, bytes, 0600));
    if (wal) {
      EXPECT_TRUE(sys::WriteFile(path + "-wal", std::string(40, 'w'), 0600));
    }
    return path;
  }
  static std::string Header(char counter) {
    std::string h(100, '\0');
    h.replace(0, 16, "SQLite format 3");
    h[27] = counter;
    return h;
  }
  std::string home_;
  std::string parent_;
};

TEST_F(SnapshotTest, UnconfinedIsThePathItself) {
  auto store = Store("s.db", Header(1));
  auto got = SQLitePath(store);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, store);
  EXPECT_FALSE(fs::exists(parent_));
  EXPECT_FALSE(SnapshotUnstable(store));
  EXPECT_TRUE(TakeOversized().empty());
}

TEST_F(SnapshotTest, CopiesOnceAndAgainAfterDrop) {
  auto plain = Store("plain.db", Header(1));
  auto walled = Store("walled.db", Header(2), /*wal=*/true);
  auto c = Activate();
  auto a = SQLitePath(plain);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_NE(*a, plain);
  EXPECT_EQ(sys::ReadFile(*a).value_or(""), Header(1));
  // Only the database: no WAL copy, and the per-store directory holds one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*a).parent_path()),
                          fs::directory_iterator()),
            1);
  EXPECT_EQ(fs::path(*a).parent_path().parent_path().parent_path().string(), parent_);
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_read |
                                                               fs::perms::owner_write);
  auto again = SQLitePath(plain);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);

  auto w = SQLitePath(walled);
  ASSERT_TRUE(w);
  EXPECT_TRUE(fs::exists(*w + "-wal"));
  EXPECT_FALSE(fs::exists(*w + "-shm"));

  DropSnapshot(plain);
  EXPECT_FALSE(fs::exists(fs::path(*a).parent_path()));
  auto fresh = SQLitePath(plain);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fs::path(*fresh).parent_path(), fs::path(*a).parent_path());

  std::string scratch = fs::path(*fresh).parent_path().parent_path().string();
  c->Release();
  EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(SnapshotTest, RefusesDirectoriesAndOversizedStores) {
  fs::create_directories(home_ + "/dir.db");
  std::string big = Store("big.db", "");
  ASSERT_EQ(::truncate(big.c_str(), 536870913), 0);  // sparse: nothing is copied
  auto c = Activate();
  auto d = SQLitePath(home_ + "/dir.db");
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), sys::ErrNotExist));
  auto b = SQLitePath(big);
  ASSERT_FALSE(b);
  auto [count, examples] = c->Refused();
  EXPECT_EQ(count, 2);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0], home_ + "/dir.db: a directory, not a database");
  EXPECT_EQ(examples[1],
            big + ": 512.0 MiB with its WAL, over the 512.0 MiB a system backfill copies");
  EXPECT_EQ(TakeOversized(), std::vector<std::string>{big});
  EXPECT_TRUE(TakeOversized().empty());
  c->Release();
}

TEST_F(SnapshotTest, StoreChangingOnEveryCopyIsUnstable) {
  auto store = Store("busy.db", Header(1), /*wal=*/true);
  auto c = Activate();
  int calls = 0;
  testutil::Override hook{SnapshotCopyHook, [&](const std::string& path) {
                            ++calls;
                            // Another writer commits: the WAL header changes.
                            ASSERT_TRUE(sys::WriteFile(path + "-wal",
                                                       std::string(40, 'a' + calls), 0600));
                          }};
  auto got = SQLitePath(store);
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(SnapshotUnstable(store));
  EXPECT_EQ(c->Refused().second.back(), store + ": changed during every copy attempt");
  // No partial copies are left behind.
  for (const auto& e : fs::recursive_directory_iterator(parent_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("busy.db")) << e.path();
  }
  testutil::Override quiet{SnapshotCopyHook, [](const std::string&) {}};
  ASSERT_TRUE(SQLitePath(store));
  EXPECT_FALSE(SnapshotUnstable(store));
  c->Release();
}

TEST_F(SnapshotTest, StaleSnapshotDirectoriesAreRemoved) {
  fs::create_directories(parent_);
  auto now = fs::file_time_type::clock::from_sys(sys::Now());
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    fs::create_directories(parent_ + "/" + name + "/db-x");
    fs::last_write_time(parent_ + "/" + name, now - age);
  };
  make("wispen-backfill-sqlite-old", std::chrono::minutes(120));
  make("wispen-backfill-sqlite-new", std::chrono::minutes(10));
  make("other-old", std::chrono::minutes(120));
  ASSERT_TRUE(sys::WriteFile(parent_ + "/wispen-backfill-sqlite-file", "x"));
  fs::last_write_time(parent_ + "/wispen-backfill-sqlite-file", now - std::chrono::hours(3));
  auto store = Store("s.db", Header(1));
  auto c = Activate();
  ASSERT_TRUE(SQLitePath(store));
  EXPECT_FALSE(fs::exists(parent_ + "/wispen-backfill-sqlite-old"));
  EXPECT_TRUE(fs::exists(parent_ + "/wispen-backfill-sqlite-new"));
  EXPECT_TRUE(fs::exists(parent_ + "/other-old"));
  EXPECT_TRUE(fs::exists(parent_ + "/wispen-backfill-sqlite-file"));
  c->Release();
}

}  // namespace
}  // namespace wispen::sessionfs
