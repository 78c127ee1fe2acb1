#include "internal/morvellan/morvellan.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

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

}  // namespace
}  // namespace wispen::morvellan
