#include "internal/endpoint/inventory/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/endpoint/inventory/inventory_fixture_test.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::endpoint::inventory {
namespace {

namespace fs = std::filesystem;

// A scan of the test home alone at a fixed instant.
Result ScanHomeAt(const std::string& home, std::chrono::system_clock::time_point at) {
  ScanOptions o;
  o.Home = home;
  o.NoWorkingDir = true;
  o.Now = [at] { return at; };
  return Scan(o);
}

const auto kRecordsT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};

TEST_F(InventoryTest, SnapshotDigestIgnoresOrderAndTime) {
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json",
                           R"({"mcpServers":{"a":{"command":"x"},"b":{"url":"https://e.x"}}})");
  testutil::WriteFileOrDie(Home() / ".claude/settings.json", R"({"model":"m"})");
  Result first = ScanHomeAt(H(), kRecordsT0);
  Result later = ScanHomeAt(H(), kRecordsT0 + std::chrono::seconds(1));
  EXPECT_NE(first.GeneratedAt, later.GeneratedAt);
  const std::string digest = SnapshotDigest(first);
  EXPECT_EQ(SnapshotDigest(later), digest);
  EXPECT_TRUE(digest.starts_with("sha256:") && digest.size() == 7 + 64) << digest;

  Result shuffled = first;
  std::reverse(shuffled.Configs.begin(), shuffled.Configs.end());
  std::reverse(shuffled.MCPServers.begin(), shuffled.MCPServers.end());
  std::reverse(shuffled.Skills.begin(), shuffled.Skills.end());
  EXPECT_EQ(SnapshotDigest(shuffled), digest);

  // Another home is another inventory.
  Result moved = first;
  moved.UserScope.HomeHash = "sha256:other";
  EXPECT_NE(SnapshotDigest(moved), digest);
}

TEST_F(InventoryTest, SnapshotDigestVolatileFiles) {
  // Claude Code's own state file, beside its settings folder.
  const fs::path state = Home() / ".claude.json";
  testutil::WriteFileOrDie(state, R"({"numStartups":1})");
  testutil::WriteFileOrDie(Home() / ".claude/settings.json", R"({"model":"m"})");
  const std::string before = SnapshotDigest(ScanHomeAt(H(), kRecordsT0));

  // The runtime's own state file changes its contents and time: no change.
  testutil::WriteFileOrDie(state, R"({"numStartups":2,"tips":{}})");
  fs::last_write_time(state, fs::last_write_time(state) + std::chrono::hours(1));
  EXPECT_EQ(SnapshotDigest(ScanHomeAt(H(), kRecordsT0)), before);

  // The same change in a settings file is a change.
  testutil::WriteFileOrDie(Home() / ".claude/settings.json", R"({"model":"n"})");
  EXPECT_NE(SnapshotDigest(ScanHomeAt(H(), kRecordsT0)), before);
}

TEST_F(InventoryTest, SnapshotDigestOfAnEmptyScan) {
  Result empty;
  empty.GeneratedAt = "2026-12-16T00:00:00Z";
  empty.UserScope.Mode = "no_console_user";
  json::Writer w;
  w.BeginObject();
  w.Key("configs");
  w.Raw("[]");
  w.Key("mcp_servers");
  w.Raw("[]");
  w.Key("skills");
  w.Raw("[]");
  w.Key("user_scope");
  w.Raw(R"({"mode":"no_console_user"})");
  w.EndObject();
  EXPECT_EQ(SnapshotDigest(empty), "sha256:" + crypto::Sha256Hex(w.Take()));
}

TEST_F(InventoryTest, HeartbeatAndSnapshotRecords) {
  Result r;
  r.GeneratedAt = "2026-12-16T00:00:00Z";
  r.UserScope.HomeHash = "sha256:h";
  Config present;
  present.Runtime = "cursor";
  present.Path = "/h/.cursor/mcp.json";
  present.Exists = true;
  present.Reason = std::string(5000, 'r');
  Config absent = present;
  absent.Exists = false;
  r.Configs = {present, absent};
  r.MCPServers.resize(2);
  r.Skills.resize(1);  // does not exist

  json::Value hb = HeartbeatRaw(r, {}, "manual", "sha256:d", "", "");
  EXPECT_EQ(json::Encode(hb),
            R"({"change_reason":"initial","counts":{"configs":1,"mcp_servers":2,"skills":0},)"
            R"("generated_at":"2026-12-16T00:00:00Z","previous_snapshot_digest":"",)"
            R"("runtimes":[],"snapshot_digest":"sha256:d","trigger":"manual",)"
            R"("user_scope":{"home_hash":"sha256:h","mode":"current_user"}})");
  struct Case {
    std::string digest, previous, edition, reason;
  };
  const Case cases[] = {
      {"", "", "", "initial"},
      {"a", "a", "", "unchanged"},
      {"a", "b", "enterprise", "changed"},
  };
  for (const Case& c : cases) {
    json::Value v = HeartbeatRaw(r, {"cursor"}, "scheduled", c.digest, c.previous, c.edition);
    EXPECT_EQ(v.Find("change_reason")->text(), c.reason);
    EXPECT_EQ(v.Find("edition") != nullptr, !c.edition.empty());
  }

  EXPECT_EQ(SnapshotContentLimit(100), 2048);
  EXPECT_EQ(SnapshotContentLimit(0), 65536);
  EXPECT_EQ(SnapshotContentLimit(-5), 65536);
  EXPECT_EQ(SnapshotContentLimit(4000), 4000);

  json::Value snap = SnapshotRaw(100, r, {}, "manual", "sha256:d", "");
  EXPECT_EQ(snap.Find("change_reason"), nullptr);
  ASSERT_EQ(snap.Find("configs")->items().size(), 1u);
  EXPECT_EQ(snap.Find("mcp_servers")->items().size(), 2u);
  EXPECT_EQ(snap.Find("skills")->items().size(), 0u);
  EXPECT_TRUE(morvellanobserve::IsCleanedValue(*snap.Find("configs")));
  // Cleaned with the 2,048-byte floor, not the configured 100.
  EXPECT_EQ(snap.Find("configs")->items()[0].Find("reason")->text().size(), 2047u);
  snap = SnapshotRaw(0, r, {}, "manual", "sha256:d", "");
  EXPECT_EQ(snap.Find("configs")->items()[0].Find("reason")->text().size(), 5000u);
}

}  // namespace
}  // namespace wispen::endpoint::inventory
