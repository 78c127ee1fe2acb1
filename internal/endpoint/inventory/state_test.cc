#include "internal/endpoint/inventory/state.h"

#include <gtest/gtest.h>

#include <filesystem>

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
}

}  // namespace
}  // namespace wispen::endpoint::inventory
