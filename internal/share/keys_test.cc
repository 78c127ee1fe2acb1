#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/morvellan/morvellan.h"
#include "internal/share/share.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::share {
namespace {

class ShareKeysTest : public testutil::TempHomeTest {
 protected:
  fs::path KeysFile() const { return UserBaseDir() / "share-keys.json"; }
  static uint32_t ModeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

TEST_F(ShareKeysTest, ProposedKeysFollowForwarding) {
  // Standard forwarding: no key and no file.
  auto plain = proposedShareKey("qwen_code:s-1", shareForwarding{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "");
  shareForwarding plain_hashes{true, "plain", "", std::nullopt};
  EXPECT_EQ(*proposedShareKey("qwen_code:s-1", plain_hashes), "");
  EXPECT_FALSE(fs::exists(KeysFile()));

  // Keyed forwarding with a key: that key is recorded and then kept even
  // when the forwarding key changes.
  shareForwarding keyed{true, "keyed", kKeyA, std::nullopt};
  EXPECT_EQ(*proposedShareKey("qwen_code:s-1", keyed), kKeyA);
  keyed.key = kKeyB;
  EXPECT_EQ(*proposedShareKey("qwen_code:s-1", keyed), kKeyA);
  EXPECT_EQ(ModeOf(KeysFile()), 0600u);
  EXPECT_EQ(ModeOf(UserBaseDir()), 0700u);
  EXPECT_EQ(ModeOf(fs::path(KeysFile().string() + ".lock")), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(KeysFile()),
            "{\n  \"schema_version\": \"1\",\n  \"traces\": {\n    \"qwen_code:s-1\": {\n"
            "      \"key\": \"" +
                kKeyA + "\"\n    }\n  }\n}\n");

  // Omitted hashes without a readable key: a fresh key of the right form.
  shareForwarding omit{true, "omit", "", errors::New("no key")};
  auto fresh = proposedShareKey("qwen_code:s-2", omit);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(morvellanobserve::ParseMetadataHashKey(*fresh));
  EXPECT_NE(*fresh, kKeyA);

  // Removing: an absent key for an unknown id writes nothing; for a known
  // id it deletes the entry.
  const std::string before = testutil::ReadFileOrDie(KeysFile());
  EXPECT_EQ(*recordShareKey("qwen_code:none", "", true), "");
  EXPECT_EQ(testutil::ReadFileOrDie(KeysFile()), before);
  EXPECT_EQ(*recordShareKey("qwen_code:s-2", "", true), "");
  EXPECT_EQ(*recordedShareKey("qwen_code:s-2"), "");
  EXPECT_EQ(*recordedShareKey("qwen_code:s-1"), kKeyA);

  // A broken entry stops the share.
  testutil::WriteFileOrDie(KeysFile(), R"({"traces":{"qwen_code:s-1":{"key":"short"}}})");
  auto broken = proposedShareKey("qwen_code:s-1", keyed);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().Message().starts_with(KeysFile().string() + ": the key of qwen_code:s-1: "))
      << broken.error().Message();
  testutil::WriteFileOrDie(KeysFile(), "{not json");
  auto bad = recordedShareKey("qwen_code:s-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(KeysFile().string() + ": "));
}

TEST_F(ShareKeysTest, ConcurrentProposalsKeepTheFirstKey) {
  for (int round = 0; round < 5; ++round) {
    const std::string id = "qwen_code:race-" + std::to_string(round);
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(fds[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        auto got = recordShareKey(id, i == 0 ? kKeyA : kKeyB, false);
        std::string out = got ? *got : "error";
        (void)!::write(fds[i][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(fds[i][1]);
    }
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      char buf[128];
      ssize_t n;
      while ((n = ::read(fds[i][0], buf, sizeof buf)) > 0) got[i].append(buf, n);
      ::close(fds[i][0]);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
    }
    EXPECT_EQ(got[0], got[1]) << round;
    EXPECT_TRUE(got[0] == kKeyA || got[0] == kKeyB) << got[0];
    EXPECT_EQ(*recordedShareKey(id), got[0]);
  }
}

TEST_F(ShareKeysTest, ForwardingStateFromConnectionFiles) {
  auto connect = [&](std::string_view enrollment) {
    testutil::WriteFileOrDie(morvellan::VectorConfigPath(true), "");
    testutil::WriteFileOrDie(morvellan::EnrollmentPath(true), std::string(enrollment));
  };
  // Not connected anywhere, no managed_ingest: standard, plain.
  shareForwarding none = currentShareForwarding();
  EXPECT_FALSE(none.metadataOnly);
  EXPECT_EQ(none.hash, "plain");

  struct Case {
    std::string enrollment;
    bool key_file;
    bool want_metadata;
    std::string want_hash;
    bool want_key;
  };
  const std::vector<Case> cases = {
      {R"({"privacy_mode":"standard"})", false, false, "plain", false},
      {R"({"privacy_mode":"bogus"})", false, true, "plain", false},
      {R"({"privacy_mode":"metadata_only","metadata_hash":"plain"})", true, true, "plain", false},
      {R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})", true, true, "keyed", true},
      {R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})", false, true, "keyed", false},
      {R"({"privacy_mode":"metadata_only","metadata_hash":"weird"})", false, true, "omit", false},
  };
  for (const auto& c : cases) {
    connect(c.enrollment);
    fs::remove(morvellan::MetadataHashKeyPath(true));
    if (c.key_file) testutil::WriteFileOrDie(morvellan::MetadataHashKeyPath(true), kKeyA + "\n");
    shareForwarding f = currentShareForwarding();
    EXPECT_EQ(f.metadataOnly, c.want_metadata) << c.enrollment;
    EXPECT_EQ(f.hash, c.want_hash) << c.enrollment;
    EXPECT_EQ(f.key, c.want_key ? kKeyA : "") << c.enrollment;
    EXPECT_EQ(f.keyErr.has_value(), c.want_metadata && c.want_hash != "plain" && !c.key_file)
        << c.enrollment;
  }
}

TEST_F(ShareKeysTest, UserConnectionWinsOverSystemOne) {
  auto connect = [&](bool user_mode, std::string_view enrollment) {
    testutil::WriteFileOrDie(morvellan::VectorConfigPath(user_mode), "");
    testutil::WriteFileOrDie(morvellan::EnrollmentPath(user_mode), std::string(enrollment));
  };
  connect(false, R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})");
  CloudConnection system = defaultCloudConnection();
  EXPECT_TRUE(system.connected);
  EXPECT_EQ(system.privacy_mode, "metadata_only");
  MetadataHashSetting hash = defaultMetadataHashSetting();
  EXPECT_EQ(hash.hash, "keyed");
  EXPECT_EQ(hash.key_path, morvellan::MetadataHashKeyPath(false));

  struct Case {
    std::string user_enrollment;
    std::string want_mode, want_hash;
  };
  const Case cases[] = {
      {R"({"privacy_mode":"standard"})", "standard", "plain"},
      {R"({"privacy_mode":"metadata_only","metadata_hash":"plain"})", "metadata_only", "plain"},
      // A connected endpoint whose record is damaged hashes nothing it
      // cannot vouch for.
      {"{damaged", "metadata_only", "omit"},
  };
  for (const auto& c : cases) {
    connect(true, c.user_enrollment);
    CloudConnection conn = defaultCloudConnection();
    EXPECT_TRUE(conn.connected) << c.user_enrollment;
    EXPECT_EQ(conn.privacy_mode, c.want_mode) << c.user_enrollment;
    MetadataHashSetting h = defaultMetadataHashSetting();
    EXPECT_EQ(h.hash, c.want_hash) << c.user_enrollment;
    EXPECT_EQ(h.key_path, morvellan::MetadataHashKeyPath(true)) << c.user_enrollment;
  }
  // A connect of the user mode still pending leaves the system connection.
  testutil::WriteFileOrDie(morvellan::ConnectPendingPath(true), "{}");
  EXPECT_EQ(defaultMetadataHashSetting().hash, "keyed");
  EXPECT_EQ(defaultCloudConnection().privacy_mode, "metadata_only");
}

TEST_F(ShareKeysTest, ForwardingMetadataDigest) {
  const fs::path key_path = TempDir() / "metadata-hash.key";
  const fs::path missing = TempDir() / "missing.key";
  testutil::WriteFileOrDie(key_path, kKeyA + "\n");
  auto missing_err = morvellan::ReadMetadataHashKey(missing);
  ASSERT_FALSE(missing_err);
  struct Case {
    std::string privacy;
    std::string hash;
    fs::path key;
    bool want_digest;
    std::string want_err;  // the whole message; "" for none
  };
  const std::vector<Case> cases = {
      {"standard", "keyed", key_path, false, ""},
      // Plain hashes read no key: even a missing one is fine.
      {"metadata_only", "plain", missing, true, ""},
      {"metadata_only", "keyed", key_path, true, ""},
      {"metadata_only", "omit", key_path, true, ""},
      {"metadata_only", "keyed", missing, false,
       "this endpoint forwards Metadata-only with keyed hashes, but its key cannot be read: " +
           missing_err.error().Message()},
  };
  for (const auto& c : cases) {
    testutil::Override conn{cloudConnection, [&] { return CloudConnection{true, c.privacy}; }};
    testutil::Override setting{metadataHashSetting, [&] {
                                 return MetadataHashSetting{c.hash, c.key};
                               }};
    const std::string what = c.privacy + "/" + c.hash + "/" + c.key.filename().string();
    auto got = forwardingMetadata();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want_digest) << what;
    if (!c.want_digest) continue;
    EXPECT_EQ((*got)->mode(), c.hash) << what;
    auto want = morvellanobserve::NewMetadataDigest(c.hash, c.hash == "plain" ? "" : kKeyA);
    ASSERT_TRUE(want);
    EXPECT_EQ((*got)->Mac("event.id:", "e1"), want->Mac("event.id:", "e1")) << what;
  }
}

TEST(ShareKeyedIDTest, ShapeAndNaming) {
  auto digest = morvellanobserve::NewMetadataDigest("keyed", kKeyA);
  ASSERT_TRUE(digest);
  const std::string keyed = morvellanobserve::EventID(&*digest, "plain-1");
  EXPECT_TRUE(shareKeyedIDShape(keyed)) << keyed;
  EXPECT_FALSE(shareKeyedIDShape("plain-1"));
  EXPECT_FALSE(shareKeyedIDShape("00000000-0000-7000-b000-000000000000"));
  EXPECT_TRUE(*shareIDsName({"plain-0", "plain-1"}, kKeyA, keyed));
  EXPECT_FALSE(*shareIDsName({"plain-0", "plain-1"}, kKeyB, keyed));
  EXPECT_TRUE(*shareIDsName({"plain-0", "plain-1"}, "", "plain-1"));
  EXPECT_FALSE(shareIDsName({"x"}, "short", "x"));
}

}  // namespace
}  // namespace wispen::share
