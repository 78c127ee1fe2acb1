#include "internal/endpoint/lifecycle/manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

uint32_t PermBits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Records the rollback's calls on the collector service and a job.
struct Calls {
  std::vector<std::string> lines;
};
struct RecordingController : serviceController {
  Calls* calls;
  explicit RecordingController(Calls* c) : calls(c) {}
  Status Load() const override {
    calls->lines.push_back("service load");
    return {};
  }
  Status Unload() const override {
    calls->lines.push_back("service unload");
    return {};
  }
};
struct RecordingJob : service::ScheduledJob {
  Calls* calls;
  std::string name;
  RecordingJob(Calls* c, std::string n) : calls(c), name(std::move(n)) {}
  errors::Status Load() const override {
    calls->lines.push_back(name + " load");
    return {};
  }
  void RemoveUnits() const override {}
  service::Status Status() const override { return {}; }
  bool Supported() const override { return true; }
  Result<std::string> UnitPath() const override { return std::string(); }
  std::vector<std::string> UnitPaths() const override { return {}; }
  errors::Status Unload() const override {
    calls->lines.push_back(name + " unload");
    return {};
  }
  std::string UnsupportedReason() const override { return ""; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    return std::string();
  }
};

class ManifestTest : public testutil::TempHomeTest {};

TEST_F(ManifestTest, RollbackPutsTrackedFilesBackAndRestartsWhatRan) {
  const fs::path dir = TempDir() / "files";
  const fs::path created = dir / "created.yaml";
  const fs::path plain = dir / "plain.json";
  const fs::path secret = dir / "secret.json";
  const fs::path settings = dir / "settings.json";
  testutil::WriteFileOrDie(plain, "old plain\n");
  ::chmod(plain.c_str(), 0640);
  testutil::WriteFileOrDie(secret, "old secret");
  ::chmod(secret.c_str(), 0600);
  testutil::WriteFileOrDie(settings, "{\"old\":true}");
  testutil::WriteFileOrDie(dir / "settings.json.wispen.20260101T000000Z.bak", "{\"old\":true}");

  Calls calls;
  installRollback rb;
  rb.Controller = std::make_shared<RecordingController>(&calls);
  rb.Started = true;
  rb.WasRunning = true;
  rb.InventoryJob = std::make_shared<RecordingJob>(&calls, "inventory");
  rb.InventoryChanged = true;
  rb.InventoryWasLoaded = false;
  rb.SessionSyncJob = std::make_shared<RecordingJob>(&calls, "sync");
  rb.SessionSyncRemoved = true;
  rb.SessionSyncWasLoaded = true;
  rb.RestoreLogAccess = [&] { calls.lines.push_back("log access"); };

  for (const auto& p : {created, plain, secret}) rb.Track(p.string());
  // Changed files, then tracked again: the first snapshot is kept.
  testutil::WriteFileOrDie(created, "new");
  testutil::WriteFileOrDie(plain, "new plain");
  ::chmod(plain.c_str(), 0644);
  testutil::WriteFileOrDie(secret, "new secret");
  ::chmod(secret.c_str(), 0644);
  testutil::WriteFileOrDie(settings, "{\"new\":true}");
  rb.Track(plain.string());
  rb.Track("");
  EXPECT_EQ(rb.TrackedPaths(),
            (std::vector<std::string>{created.string(), plain.string(), secret.string()}));

  Manifest m;
  m.Backups = discoverBackups({settings.string()});
  rb.Rollback(m);

  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(testutil::ReadFileOrDie(plain), "old plain\n");
  EXPECT_EQ(PermBits(plain), 0640u);
  EXPECT_EQ(testutil::ReadFileOrDie(secret), "old secret");
  EXPECT_EQ(PermBits(secret), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(settings), "{\"old\":true}");
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"service unload", "inventory unload",
                                                   "log access", "service load", "sync load"}));
}

TEST_F(ManifestTest, BackupsAreListedStampedFirstAndThePlainOneWins) {
  const fs::path dir = TempDir() / "cfg";
  const fs::path settings = dir / "settings.json";
  const fs::path other = dir / "config.toml";
  testutil::WriteFileOrDie(settings, "current");
  testutil::WriteFileOrDie(dir / "settings.json.wispen.bak", "plain copy");
  testutil::WriteFileOrDie(dir / "settings.json.wispen.20260202T101010Z.bak", "second");
  testutil::WriteFileOrDie(dir / "settings.json.wispen.20260101T101010Z.bak", "first");
  testutil::WriteFileOrDie(dir / "settings.json.wispen.20260101T101010Z.tmp", "not a backup");
  testutil::WriteFileOrDie(dir / "config.toml.wispen.20260303T000000Z.bak", "toml copy");
  testutil::WriteFileOrDie(other, "toml now");

  auto backups = discoverBackups({settings.string(), (dir / "absent.json").string(), other.string()});
  EXPECT_EQ(backups, (std::vector<std::string>{
                         (dir / "settings.json.wispen.20260101T101010Z.bak").string(),
                         (dir / "settings.json.wispen.20260202T101010Z.bak").string(),
                         (dir / "settings.json.wispen.bak").string(),
                         (dir / "config.toml.wispen.20260303T000000Z.bak").string(),
                     }));
  // A path without the marker is skipped; a missing target is created 0600.
  testutil::WriteFileOrDie(dir / "loose.bak", "loose");
  testutil::WriteFileOrDie(dir / "gone.json.wispen.bak", "recreated");
  backups.push_back((dir / "loose.bak").string());
  backups.push_back((dir / "gone.json.wispen.bak").string());
  backups.push_back((dir / "missing.json.wispen.bak").string());
  restoreBackups(backups);
  EXPECT_EQ(testutil::ReadFileOrDie(settings), "plain copy");
  EXPECT_EQ(testutil::ReadFileOrDie(other), "toml copy");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "gone.json"), "recreated");
  EXPECT_EQ(PermBits(dir / "gone.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "loose"));
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

TEST_F(ManifestTest, WriteReadAndDamage) {
  auto missing = ReadManifest(true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));

  Manifest m;
  m.CreatedAt = "2026-12-16T12:00:00+01:00";
  m.UserMode = true;
  m.Files = {"/a", "/b"};
  m.ServiceLabel = "wispen-collector-user";
  m.LogPath = "/l.jsonl";
  auto path = writeManifest(true, m);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, UserBaseDir() / "install-manifest.json");
  EXPECT_EQ(PermBits(*path), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "{\n  \"created_at\": \"2026-12-16T12:00:00+01:00\",\n  \"user_mode\": true,\n"
            "  \"files\": [\n    \"/a\",\n    \"/b\"\n  ],\n"
            "  \"service_label\": \"wispen-collector-user\",\n  \"log_path\": \"/l.jsonl\"\n}");
  m.Backups = {"/s.wispen.bak"};
  m.HarnessConfigs = {"/s"};
  m.LingerEnabled = true;
  m.LingerDetail = "lingering enabled";
  ASSERT_TRUE(writeManifest(true, m));
  auto back = ReadManifest(true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Files, m.Files);
  EXPECT_EQ(back->Backups, m.Backups);
  EXPECT_EQ(back->HarnessConfigs, m.HarnessConfigs);
  EXPECT_TRUE(back->LingerEnabled);
  EXPECT_EQ(back->LingerDetail, "lingering enabled");

  testutil::WriteFileOrDie(*path, "{\"files\": [tru");
  auto damaged = ReadManifest(true);
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(errors::Is(damaged.error(), sys::ErrNotExist));

  // A link planted in the manifest's place is refused, naming the path.
  {
    const std::filesystem::path manifest = *path;
    const std::filesystem::path theirs = manifest.parent_path() / "theirs.json";
    testutil::WriteFileOrDie(theirs, "{\"files\":[\"/etc/passwd\"]}");
    std::filesystem::remove(manifest);
    std::filesystem::create_symlink(theirs, manifest);
    auto linked = ReadManifest(true);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().Message().find("is a symbolic link"), std::string::npos)
        << linked.error().Message();
    std::filesystem::remove(manifest);
    std::filesystem::remove(theirs);
    testutil::WriteFileOrDie(manifest, "{\"files\": [tru");
  }

  // Without a rollback record: backups back, then the files removed.
  const fs::path f = TempDir() / "made.yaml";
  testutil::WriteFileOrDie(f, "x");
  Manifest plain;
  plain.Files = {f.string()};
  rollback(plain);
  EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
