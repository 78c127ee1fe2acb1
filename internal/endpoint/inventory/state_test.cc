#include "internal/endpoint/inventory/state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::inventory {
namespace {

namespace fs = std::filesystem;

class InventoryStateTest : public testutil::TempHomeTest {};

TEST_F(InventoryStateTest, FileNamesFollowTheLog) {
  SetEnv("ProgramData", ProgramData().string());
  struct Case {
    std::string log;
    bool user;
    fs::path want;
  };
  const Case cases[] = {
      {"/srv/x/runtime.jsonl", true, "/srv/x/inventory_state.jsonl"},
      {"/srv/x/runtime.jsonl", false, "/srv/x/inventory_state.jsonl"},
      {"", true, UserBaseDir() / "logs" / "inventory_state.jsonl"},
      {"", false, ProgramData() / "Wispen" / "Endpoint" / "logs" / "inventory_state.jsonl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogPath(c.log, c.user), c.want) << c.log << " " << c.user;
    EXPECT_EQ(StatePathForLog(c.log, c.user), c.want.parent_path() / "inventory-state.json");
  }
  SetEnv("HOME", "");
  EXPECT_EQ(LogPath("", true), fs::path(".wispen/endpoint/logs/inventory_state.jsonl"));
}

TEST_F(InventoryStateTest, ReadState) {
  const fs::path path = TempDir() / "inventory-state.json";
  auto missing = ReadState(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->LastEmittedAt, "");

  struct Case {
    std::string text;
    bool ok;
    std::string emitted;
  };
  const Case cases[] = {
      {" \n\t", true, ""},
      {"{\n  \"last_emitted_at\": \"2026-12-16T10:00:00Z\",\n  \"last_snapshot_digests\": "
       "{\"h\": \"sha256:aa\"},\n  \"future_key\": 1\n}",
       true, "2026-12-16T10:00:00Z"},
      {"{\"last_emitted_at\": 5}", false, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(path, c.text);
    auto got = ReadState(path);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->LastEmittedAt, c.emitted);
    }
  }
  testutil::WriteFileOrDie(path, "{\"last_snapshot_digests\":{\"h\":\"d\"}}");
  auto digests = ReadState(path);
  ASSERT_TRUE(digests);
  EXPECT_EQ(digests->LastSnapshotDigests.at("h"), "d");

  // A link planted in the state file's place is refused, naming the path.
  const fs::path theirs = TempDir() / "theirs.json";
  testutil::WriteFileOrDie(theirs, "{\"last_emitted_at\":\"2026-01-01T00:00:00Z\"}");
  fs::remove(path);
  fs::create_symlink(theirs, path);
  auto linked = ReadState(path);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Message().find("state file " + path.string() + " is a symbolic link"),
            std::string::npos)
      << linked.error().Message();
}

TEST_F(InventoryStateTest, DigestForAndWithDigest) {
  State old;
  old.LastSnapshotDigest = "sha256:old";
  for (const char* key : {"", "h1"}) EXPECT_EQ(old.DigestFor(key), "sha256:old") << key;

  State blank = old.WithDigest("", "sha256:new");
  EXPECT_EQ(blank.LastSnapshotDigest, "sha256:new");
  EXPECT_TRUE(blank.LastSnapshotDigests.empty());

  State one = old.WithDigest("h1", "sha256:one");
  EXPECT_TRUE(old.LastSnapshotDigests.empty());  // the original is not changed
  EXPECT_EQ(one.DigestFor("h1"), "sha256:one");
  EXPECT_EQ(one.DigestFor("h2"), "");
  EXPECT_EQ(one.DigestFor(""), "");
  State two = one.WithDigest("h2", "sha256:two");
  EXPECT_EQ(one.LastSnapshotDigests.size(), 1u);
  EXPECT_EQ(two.LastSnapshotDigests.size(), 2u);
  EXPECT_EQ(two.LastSnapshotDigest, "sha256:two");
}

TEST_F(InventoryStateTest, LockSaveAndClose) {
  const fs::path path = TempDir() / "logs" / "inventory-state.json";
  auto locked = LockState(path);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_TRUE(fs::exists(path.string() + ".lock"));
  EXPECT_FALSE(fs::exists(path));
  State s;
  s.LastEmittedAt = "2026-12-16T10:00:00Z";
  s = s.WithDigest("b", "sha256:2").WithDigest("a", "sha256:1");
  ASSERT_TRUE(locked->first.Save(s));
  EXPECT_EQ(testutil::ReadFileOrDie(path),
            "{\n  \"last_emitted_at\": \"2026-12-16T10:00:00Z\",\n  \"last_snapshot_digest\": "
            "\"sha256:1\",\n  \"last_snapshot_digests\": {\n    \"a\": \"sha256:1\",\n    \"b\": "
            "\"sha256:2\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(locked->first.Close());
  EXPECT_TRUE(locked->first.Close());
  EXPECT_TRUE(locked->first.Save(s));  // closed: nothing to do

  auto again = LockState(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.DigestFor("b"), "sha256:2");

  // A state that does not decode fails, and leaves the lock free.
  testutil::WriteFileOrDie(path, "{\"last_emitted_at\":");
  ASSERT_TRUE(again->first.Close());
  EXPECT_FALSE(LockState(path));
  testutil::WriteFileOrDie(path, "");
  EXPECT_TRUE(LockState(path));
}

TEST_F(InventoryStateTest, HoldersSerialiseOnTheLock) {
  const fs::path path = TempDir() / "inventory-state.json";
  auto first = LockState(path);
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  std::thread waiter([&] {
    auto second = LockState(path);
    ASSERT_TRUE(second);
    second_held = true;
    // Written while the first holder had the lock.
    EXPECT_EQ(second->second.LastEmittedAt, "first");
  });
  State s;
  s.LastEmittedAt = "first";
  ASSERT_TRUE(first->first.Save(s));
  EXPECT_FALSE(second_held.load());
  ASSERT_TRUE(first->first.Close());
  waiter.join();
  EXPECT_TRUE(second_held.load());
}

// A reader without the lock, as the status is, always sees a whole file.
TEST_F(InventoryStateTest, ReaderNeverSeesHalfAFile) {
  const fs::path path = TempDir() / "inventory-state.json";
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      if (!ReadState(path)) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto locked = LockState(path);
    ASSERT_TRUE(locked);
    State s = locked->second.WithDigest("home-" + std::to_string(i), "sha256:" + std::string(64, 'a'));
    s.LastEmittedAt = "2026-12-16T10:00:00Z";
    ASSERT_TRUE(locked->first.Save(s));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = ReadState(path);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->LastSnapshotDigests.size(), 200u);
}

}  // namespace
}  // namespace wispen::endpoint::inventory
