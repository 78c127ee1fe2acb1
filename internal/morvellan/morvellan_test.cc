#include "internal/morvellan/morvellan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/runtimelog/loggroup/loggroup.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::morvellan {
namespace {

class ConnectionFilesTest : public testutil::TempHomeTest {};

TEST_F(ConnectionFilesTest, ConnectedNeedsConfigAndRecordWithoutPendingMarker) {
  EXPECT_EQ(EnrollmentPath(true), UserBaseDir() / "morvellan" / "enrollment.json");
  EXPECT_EQ(MetadataHashKeyPath(true), UserBaseDir() / "metadata-hash-key");
  struct Case {
    bool config, record, pending, want;
  };
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
      {true, true, true, false},    {true, true, false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Dir(true));
    if (c.config) testutil::WriteFileOrDie(VectorConfigPath(true), "");
    if (c.record) testutil::WriteFileOrDie(EnrollmentPath(true), "{}");
    if (c.pending) testutil::WriteFileOrDie(ConnectPendingPath(true), "{}");
    EXPECT_EQ(Connected(true), c.want) << c.config << c.record << c.pending;
    EXPECT_FALSE(Connected(false));
  }
}

TEST_F(ConnectionFilesTest, LoadEnrollmentAndKey) {
  auto missing = LoadEnrollment(true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotConnected));
  EXPECT_EQ(missing.error().Message(),
            "this endpoint is not connected to Morvellan managed ingest");
  testutil::WriteFileOrDie(EnrollmentPath(true), "{nope");
  auto bad = LoadEnrollment(true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "enrollment record " + EnrollmentPath(true).string() + " is not valid JSON: "));
  testutil::WriteFileOrDie(EnrollmentPath(true),
                           R"({"metadata_hash":"keyed","other":1,"privacy_mode":"metadata_only"})");
  auto ok = LoadEnrollment(true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->PrivacyMode, "metadata_only");
  EXPECT_EQ(ok->MetadataHash, "keyed");

  const std::string key(64, 'a');
  testutil::WriteFileOrDie(MetadataHashKeyPath(true), key + " \n");
  auto read = ReadMetadataHashKey(MetadataHashKeyPath(true));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, key);
  testutil::WriteFileOrDie(MetadataHashKeyPath(true), "abc\n");
  auto short_key = ReadMetadataHashKey(MetadataHashKeyPath(true));
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().Message().starts_with(MetadataHashKeyPath(true).string() + ": "));
}

TEST_F(ConnectionFilesTest, SecretsFileForVector) {
  EXPECT_EQ(SecretsPath(true), UserBaseDir() / "morvellan" / "vector-secrets.json");
  EXPECT_EQ(DataDir(false), ProgramData() / "Wispen" / "Endpoint" / "morvellan" / "vector-data");
  EXPECT_EQ(DeviceKeyPrefix(), "wsp_device_");
  EXPECT_EQ(SecretsFileContent("wsp_device_a\"b<"), "{\"device_key\":\"wsp_device_a\\\"b\\u003c\"}\n");
}


struct StatInfo {
  bool exists = false;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
};
StatInfo StatOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid, st.st_ino};
}

TEST_F(ConnectionFilesTest, EnrollmentRecordIsWrittenInOrderAndInUTC) {
  SetEnv("TZ", "Asia/Kolkata");
  Enrollment e;
  e.InstallID = "i1";
  e.IngestURL = "https://ingest.example.invalid";
  e.DashboardURL = "https://app.example.invalid";
  e.DeviceID = "dev";
  e.KeyPrefix = "wsp_device_ab";
  e.OrganizationID = "org";
  e.Email = "a@example.invalid";
  e.EnrolledAt = "2026-03-01T13:35:09.1200+05:30";
  e.PrivacyMode = "metadata_only";
  ASSERT_TRUE(SaveEnrollment(true, e));
  EXPECT_EQ(testutil::ReadFileOrDie(EnrollmentPath(true)),
            "{\n"
            "  \"install_id\": \"i1\",\n"
            "  \"ingest_url\": \"https://ingest.example.invalid\",\n"
            "  \"dashboard_url\": \"https://app.example.invalid\",\n"
            "  \"device_id\": \"dev\",\n"
            "  \"key_prefix\": \"wsp_device_ab\",\n"
            "  \"organization_id\": \"org\",\n"
            "  \"email\": \"a@example.invalid\",\n"
            "  \"enrolled_at\": \"2026-03-01T08:05:09.12Z\",\n"
            "  \"privacy_mode\": \"metadata_only\"\n"
            "}\n");
  EXPECT_EQ(StatOf(EnrollmentPath(true)).mode, 0600u);
  EXPECT_EQ(StatOf(Dir(true)).mode, 0700u);
  auto back = LoadEnrollment(true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->EnrolledAt, "2026-03-01T08:05:09.12Z");

  EXPECT_EQ(FormatConnectionTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00Z");
  e.EnrolledAt = "";
  ASSERT_TRUE(SaveEnrollment(true, e));
  EXPECT_EQ(LoadEnrollment(true)->EnrolledAt, "0001-01-01T00:00:00Z");
  e.EnrolledAt = "yesterday";
  auto bad = SaveEnrollment(true, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "enrolled_at \"yesterday\" is not an RFC 3339 time");
}

TEST_F(ConnectionFilesTest, DeviceKeyFile) {
  auto refused = WriteSecrets(true, "wsp_cli_x123");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to store a credential that is not a Wispen device key");
  EXPECT_FALSE(StatOf(Dir(true)).exists);

  auto missing = ReadDeviceKey(true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotConnected));

  ASSERT_TRUE(WriteSecrets(true, "wsp_device_k1"));
  EXPECT_EQ(testutil::ReadFileOrDie(SecretsPath(true)), "{\"device_key\":\"wsp_device_k1\"}\n");
  EXPECT_EQ(StatOf(SecretsPath(true)).mode, 0600u);
  EXPECT_EQ(StatOf(Dir(true)).mode, 0700u);
  auto key = ReadDeviceKey(true);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "wsp_device_k1");

  const std::string path = SecretsPath(true).string();
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"device_key":""})", "secrets file " + path + " has no device_key"},
      {R"({"other":"x"})", "secrets file " + path + " has no device_key"},
      {R"({"device_key":5})", "secrets file " + path + " is not valid JSON: "},
      {"[1]", "secrets file " + path + " is not valid JSON: "},
      {"{", "secrets file " + path + " is not valid JSON: "},
  };
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(SecretsPath(true), c.text);
    auto r = ReadDeviceKey(true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }

  // A permission problem passes through rather than reading as not connected.
  testutil::Override guard{readFile, [](const fs::path& p) -> Result<std::string> {
                             return sys::ErrnoError(EACCES, "open", p);
                           }};
  auto denied = ReadDeviceKey(true);
  ASSERT_FALSE(denied);
  EXPECT_FALSE(errors::Is(denied.error(), ErrNotConnected));
  EXPECT_TRUE(errors::Is(denied.error(), sys::ErrPermission));
  EXPECT_FALSE(errors::Is(LoadEnrollment(true).error(), ErrNotConnected));
}

TEST_F(ConnectionFilesTest, SystemFolderIsMadeRootsAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another owner";
  ASSERT_TRUE(sys::MkdirAll(Dir(false), 0755));
  ASSERT_EQ(::chown(Dir(false).c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteInstallID(false, "abc"));
  const StatInfo dir = StatOf(Dir(false));
  EXPECT_EQ(dir.mode, 0700u);
  EXPECT_EQ(dir.uid, 0u);
  EXPECT_EQ(StatOf(InstallIDPath(false)).mode, 0600u);
}

TEST_F(ConnectionFilesTest, InstallIDAndPendingMarker) {
  EXPECT_EQ(ReadInstallID(true), "");
  ASSERT_TRUE(WriteInstallID(true, "0123abcd"));
  EXPECT_EQ(testutil::ReadFileOrDie(InstallIDPath(true)), "0123abcd\n");
  testutil::WriteFileOrDie(InstallIDPath(true), "  0123abcd \n\n");
  EXPECT_EQ(ReadInstallID(true), "0123abcd");

  EXPECT_FALSE(ConnectIncomplete(true));
  auto none = loadConnectPending(true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), sys::ErrNotExist));
  SetEnv("TZ", "America/New_York");
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772352309)) +
                 std::chrono::milliseconds(500);
  ASSERT_TRUE(markConnectPending(true, t, true));
  EXPECT_EQ(testutil::ReadFileOrDie(ConnectPendingPath(true)),
            "{\"started_at\":\"2026-03-01T08:05:09.5Z\",\"reconnect\":true}\n");
  EXPECT_EQ(StatOf(ConnectPendingPath(true)).mode, 0600u);
  EXPECT_TRUE(ConnectIncomplete(true));
  auto marker = loadConnectPending(true);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->Reconnect);
  EXPECT_EQ(marker->StartedAt, "2026-03-01T08:05:09.5Z");
  testutil::WriteFileOrDie(ConnectPendingPath(true), "{");
  auto bad = loadConnectPending(true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "pending connect marker " + ConnectPendingPath(true).string() + " is not valid JSON: "));
  ASSERT_TRUE(clearConnectPending(true));
  ASSERT_TRUE(clearConnectPending(true));
  EXPECT_FALSE(ConnectIncomplete(true));
}

TEST_F(ConnectionFilesTest, RemoveStateKeepsOrDropsCredentials) {
  auto populate = [&] {
    testutil::WriteFileOrDie(VectorConfigPath(true), "x");
    testutil::WriteFileOrDie(EnrollmentPath(true), "{}");
    testutil::WriteFileOrDie(ConnectPendingPath(true), "{}");
    testutil::WriteFileOrDie(InstallIDPath(true), "id\n");
    testutil::WriteFileOrDie(SecretsPath(true), "{}");
    testutil::WriteFileOrDie(DataDir(true) / "checkpoints" / "c.json", "{}");
    testutil::WriteFileOrDie(MetadataHashKeyPath(true), std::string(64, 'a') + "\n");
  };
  populate();
  ASSERT_TRUE(RemoveState(true, true));
  for (const auto& p : {VectorConfigPath(true), DataDir(true), ConnectPendingPath(true)}) {
    EXPECT_FALSE(StatOf(p).exists) << p;
  }
  for (const auto& p : {EnrollmentPath(true), SecretsPath(true), InstallIDPath(true),
                        MetadataHashKeyPath(true)}) {
    EXPECT_TRUE(StatOf(p).exists) << p;
  }
  // Nothing left to remove is no failure.
  ASSERT_TRUE(RemoveState(true, true));

  populate();
  ASSERT_TRUE(RemoveState(true, false));
  EXPECT_FALSE(StatOf(Dir(true)).exists);
  EXPECT_FALSE(StatOf(MetadataHashKeyPath(true)).exists);
  EXPECT_TRUE(StatOf(UserBaseDir()).exists);
  ASSERT_TRUE(RemoveState(true, false));
}

class MetadataHashKeyTest : public testutil::TempHomeTest {
 protected:
  fs::path Log() const { return ProgramData() / "Wispen" / "Endpoint" / "logs" / "wispen.jsonl"; }
};

TEST_F(MetadataHashKeyTest, EnsureMakesOnceAndRefusesDamagedKeys) {
  const fs::path path = MetadataHashKeyPath(true);
  ASSERT_TRUE(EnsureMetadataHashKey(true, Log()));
  const std::string made = testutil::ReadFileOrDie(path);
  ASSERT_EQ(made.size(), 65u);
  EXPECT_EQ(made.back(), '\n');
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(StatOf(path).mode, 0600u);
  const ino_t ino = StatOf(path).ino;
  ASSERT_TRUE(EnsureMetadataHashKey(true, Log()));
  EXPECT_EQ(testutil::ReadFileOrDie(path), made);
  EXPECT_EQ(StatOf(path).ino, ino);

  const std::string upper = std::string(32, 'A') + std::string(32, 'F');
  testutil::WriteFileOrDie(path, upper + "\r\n");
  ASSERT_TRUE(EnsureMetadataHashKey(true, Log()));
  auto read = ReadMetadataHashKey(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, upper);

  for (const std::string& bad : {std::string(63, 'a') + "\n", std::string(63, 'a') + "g\n"}) {
    testutil::WriteFileOrDie(path, bad);
    auto r = EnsureMetadataHashKey(true, Log());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "read the metadata hash key: " + path.string() +
                  ": a metadata hash key is 64 hexadecimal digits on a line of its own; remove it "
                  "to make a new one, which changes the id of every event forwarded from now on");
    EXPECT_EQ(testutil::ReadFileOrDie(path), bad);
  }

  auto missing = ReadMetadataHashKey(UserBaseDir() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  ASSERT_TRUE(removeMetadataHashKey(true));
  ASSERT_TRUE(removeMetadataHashKey(true));
  EXPECT_FALSE(StatOf(path).exists);
}

TEST_F(MetadataHashKeyTest, SystemKeyFollowsTheLogsAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "system keys belong to root";
  bool restricted = false;
  testutil::Override access{morvellanobserve::RuntimeLogAccessRestricted,
                            [&](const fs::path&) { return restricted; }};
  runtimelog::loggroup::GroupInfo group{4242, "", true};
  testutil::Override lookup{runtimelog::loggroup::lookupGroup,
                            [&](std::string_view) -> Result<runtimelog::loggroup::GroupInfo> {
                              return group;
                            }};
  const fs::path path = MetadataHashKeyPath(false);
  // Nothing to settle yet.
  ASSERT_TRUE(SettleMetadataHashKeyAccess(false, Log()));
  ASSERT_TRUE(EnsureMetadataHashKey(false, Log()));
  StatInfo st = StatOf(path);
  EXPECT_EQ(st.mode, 0644u);
  EXPECT_EQ(st.uid, 0u);
  EXPECT_EQ(st.gid, 0u);

  restricted = true;
  ASSERT_TRUE(SettleMetadataHashKeyAccess(false, Log()));
  st = StatOf(path);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.gid, 4242u);

  restricted = false;
  ASSERT_TRUE(EnsureMetadataHashKey(false, Log()));
  EXPECT_EQ(StatOf(path).mode, 0644u);
  EXPECT_EQ(StatOf(path).gid, 0u);

  group.exists = false;
  restricted = true;
  auto no_group = SettleMetadataHashKeyAccess(false, Log());
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().Message(), "the wispen-log group does not exist");
  ASSERT_TRUE(removeMetadataHashKey(false));
  auto no_write = EnsureMetadataHashKey(false, Log());
  ASSERT_FALSE(no_write);
  EXPECT_EQ(no_write.error().Message(), "write the metadata hash key " + path.string() +
                                            ": the wispen-log group does not exist");
  EXPECT_FALSE(StatOf(path).exists);

  // A link in the key's place is never followed.
  group.exists = true;
  testutil::WriteFileOrDie(TempDir() / "elsewhere", std::string(64, 'b') + "\n");
  ASSERT_EQ(::symlink((TempDir() / "elsewhere").c_str(), path.c_str()), 0);
  auto link = SettleMetadataHashKeyAccess(false, Log());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), path.string() + " is not a regular file");
  EXPECT_EQ(StatOf(TempDir() / "elsewhere").gid, 0u);
  ASSERT_TRUE(removeMetadataHashKey(false));
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto fifo = setSystemMetadataHashKeyAccess(path, true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), path.string() + " is not a regular file");
}

TEST_F(MetadataHashKeyTest, RestrictedMarkerMakesTheKeyGroupReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "the access marker is believed only from root";
  testutil::Override lookup{runtimelog::loggroup::lookupGroup,
                            [](std::string_view) -> Result<runtimelog::loggroup::GroupInfo> {
                              return runtimelog::loggroup::GroupInfo{4243, "", true};
                            }};
  ASSERT_TRUE(sys::MkdirAll(Log().parent_path(), 0755));
  ASSERT_TRUE(EnsureMetadataHashKey(false, Log()));
  ASSERT_TRUE(morvellanobserve::SetRuntimeLogAccess(Log(), "restricted"));
  ASSERT_TRUE(SettleMetadataHashKeyAccess(false, Log()));
  const StatInfo st = StatOf(MetadataHashKeyPath(false));
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.uid, 0u);
  EXPECT_EQ(st.gid, 4243u);
}

}  // namespace
}  // namespace wispen::morvellan
