#include "internal/endpoint/morvellan/vector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace fs = std::filesystem;

class VectorTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    SetEnv("FAKE_VECTOR_VERSION", std::nullopt);
    SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
    SetEnv("FAKE_VECTOR_RECORD", std::nullopt);
    SetEnv("PATH", (TempDir() / "empty-path").string());
  }

  // A Vector at `dir`/vector that prints `version`: a script around the
  // stand-in, mode 0755.
  fs::path VectorAt(const fs::path& dir, const std::string& version) {
    const fs::path p = dir / "vector";
    testutil::WriteFileOrDie(p, "#!/bin/sh\nPATH=/usr/bin:/bin\nFAKE_VECTOR_VERSION='" + version + "' exec '" +
                                    std::string(WISPEN_FAKE_VECTOR) + "' \"$@\"\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  }

  testutil::Override<std::function<std::vector<std::string>()>> no_packaged_{
      VectorSearchPaths, [] { return std::vector<std::string>{}; }};
};

TEST_F(VectorTest, CandidatesInOrder) {
  SetEnv("WISPEN_VECTOR_BIN", "/env/vector");
  testutil::Override packaged{VectorSearchPaths,
                              [] { return std::vector<std::string>{"/pkg/vector", ""}; }};
  EXPECT_EQ(vectorCandidates("/explicit/vector"),
            (std::vector<std::string>{"/explicit/vector", "/env/vector", "/pkg/vector", "vector"}));
  SetEnv("WISPEN_VECTOR_BIN", "");
  EXPECT_EQ(vectorCandidates(""), (std::vector<std::string>{"/pkg/vector", "vector"}));
  EXPECT_EQ(defaultVectorSearchPaths(),
            (std::vector<std::string>{"/opt/wispen/bin/vector",
                                      "/home/linuxbrew/.linuxbrew/bin/vector"}));
}

TEST(VectorVersions, CompareDotted) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {{"0.50", "0.50.0", 0},     {"0.100.0", "0.50.0", 1},
                        {"0.49.9", "0.50.0", -1},  {"1.0.0", "0.99.99", 1},
                        {"0.50.0.1", "0.50.0", 1}, {"0.x.1", "0.0.1", 0}};
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST_F(VectorTest, FindsTheFirstUsableCandidate) {
  const fs::path on_path = VectorAt(TempDir() / "path-bin", "vector 0.51.2 (x86_64-unknown-linux-gnu)");
  SetEnv("PATH", (TempDir() / "nothing").string() + ":" + on_path.parent_path().string());
  // WISPEN_VECTOR_BIN naming a folder, or nothing, is passed over.
  fs::create_directories(TempDir() / "a-folder");
  for (std::string env : {(TempDir() / "a-folder").string(), (TempDir() / "gone").string()}) {
    SetEnv("WISPEN_VECTOR_BIN", env);
    auto found = FindVector("", true);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->Path, on_path.string());
    EXPECT_EQ(found->Version, "0.51.2");
  }
  // A packaged location comes before the search path.
  const fs::path packaged = VectorAt(TempDir() / "opt", "vector v0.100.0");
  testutil::Override paths{VectorSearchPaths,
                           [&] { return std::vector<std::string>{packaged.string()}; }};
  auto found = FindVector("", true);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, packaged.string());
  EXPECT_EQ(found->Version, "0.100.0");
}

TEST_F(VectorTest, VersionFailures) {
  const fs::path newer = VectorAt(TempDir() / "path-bin", "vector 0.51.2");
  SetEnv("PATH", newer.parent_path().string());
  struct Case {
    std::string output, want;
  };
  const Case cases[] = {
      {"vector 0.49.9 (x86_64-unknown-linux-gnu)", " is Vector 0.49.9; managed forwarding needs 0.50.0 or newer"},
      {"vector 0.50", ": could not read a version from \"vector 0.50\""},
      {"  Vector 0.51.2  ", ": could not read a version from \"Vector 0.51.2\""},
  };
  for (const Case& c : cases) {
    // The explicit path is tried first and an old one hides the newer Vector.
    const fs::path old = VectorAt(TempDir() / "explicit", c.output);
    auto found = FindVector(old.string(), true);
    ASSERT_FALSE(found) << c.output;
    EXPECT_EQ(found.error().Message(), old.string() + c.want);
  }
  const fs::path broken = TempDir() / "broken" / "vector";
  testutil::WriteFileOrDie(broken, "#!/bin/sh\nexit 3\n");
  fs::permissions(broken, fs::perms(0755));
  auto found = FindVector(broken.string(), true);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(),
            broken.string() + ": could not run vector --version: exit status 3");

  SetEnv("PATH", (TempDir() / "nothing").string());
  found = FindVector("", true);
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error(), ErrVectorNotFound));
  EXPECT_NE(found.error().Message().find("install Vector 0.50.0 or newer from "), std::string::npos);
  EXPECT_TRUE(found.error().Message().ends_with(", or set WISPEN_VECTOR_BIN"));
}

TEST_F(VectorTest, SystemModeTakesOnlyWhatRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of another account";
  const fs::path good = VectorAt(TempDir() / "good" / "bin", "vector 0.51.2");
  auto found = FindVector(good.string(), false);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, good.string());

  struct Case {
    std::string name;
    void (*spoil)(const fs::path& file);
  };
  const Case cases[] = {
      {"world-writable file", [](const fs::path& f) { fs::permissions(f, fs::perms(0757)); }},
      {"group-writable file", [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); }},
      {"file of another user", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0); }},
      {"folder of another user",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.parent_path().c_str(), 65534, 65534), 0); }},
      {"folder writable by all, not sticky",
       [](const fs::path& f) { fs::permissions(f.parent_path().parent_path(), fs::perms(0777)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path bad = VectorAt(TempDir() / ("bad" + std::to_string(n++)) / "bin", "vector 0.51.2");
    c.spoil(bad);
    const std::string want =
        bad.string() + " can be changed by accounts other than root, so a system forwarder does not run it";
    auto explicit_found = FindVector(bad.string(), false);
    ASSERT_FALSE(explicit_found) << c.name;
    EXPECT_EQ(explicit_found.error().Message(), want) << c.name;
    SetEnv("WISPEN_VECTOR_BIN", bad.string());
    auto env_found = FindVector("", false);
    ASSERT_FALSE(env_found) << c.name;
    EXPECT_EQ(env_found.error().Message(), want) << c.name;
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    // User mode keeps the plain rules.
    EXPECT_TRUE(FindVector(bad.string(), true)) << c.name;

    // Found by looking, it is passed over for the next candidate.
    SetEnv("PATH", good.parent_path().string());
    testutil::Override paths{VectorSearchPaths,
                             [&] { return std::vector<std::string>{bad.string()}; }};
    auto looked = FindVector("", false);
    ASSERT_TRUE(looked) << c.name << ": " << looked.error().Message();
    EXPECT_EQ(looked->Path, good.string()) << c.name;
    SetEnv("PATH", bad.parent_path().string());
    auto none = FindVector("", false);
    ASSERT_FALSE(none) << c.name;
    EXPECT_TRUE(errors::Is(none.error(), ErrVectorNotFound)) << c.name;
    EXPECT_EQ(looked->Path, good.string()) << c.name;
  }

  // A file in a sticky folder writable by all (the temporary folder's kind)
  // passes when the file itself is root's alone.
  const fs::path sticky = TempDir() / "sticky";
  const fs::path in_sticky = VectorAt(sticky, "vector 0.51.2");
  fs::permissions(sticky, fs::perms(01777));
  EXPECT_TRUE(FindVector(in_sticky.string(), false));
  // A link to a good Vector from a folder others can change does not pass.
  const fs::path links = TempDir() / "links";
  fs::create_directories(links);
  fs::create_symlink(good, links / "vector");
  ASSERT_EQ(::chown(links.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(FindVector((links / "vector").string(), false));
}

std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".vector-")) out.push_back(name);
  }
  return out;
}

TEST_F(VectorTest, ValidationRefusalsAndLeftovers) {
  const fs::path record = TempDir() / "record";
  fs::create_directories(record);
  // A Vector that keeps a copy of the secrets file beside what it validates.
  const fs::path vector = TempDir() / "bin" / "vector";
  testutil::WriteFileOrDie(
      vector, "#!/bin/sh\nPATH=/usr/bin:/bin\nif [ \"$1\" = validate ]; then cp \"$(dirname \"$3\")/vector-secrets.json\" '" +
                  (record / "secrets").string() + "' 2>/dev/null; fi\nexec '" +
                  std::string(WISPEN_FAKE_VECTOR) + "' \"$@\"\n");
  fs::permissions(vector, fs::perms(0755));
  SetEnv("FAKE_VECTOR_RECORD", record.string());

  const fs::path parent = TempDir() / "morvellan";
  fs::create_directories(parent);
  RenderOptions options{"/var/log/x/runtime.jsonl", "https://ingest.example.invalid", "/ignored",
                        "/ignored", "", "", ""};
  ASSERT_TRUE(preflightVectorConfig(vector.string(), parent, options));
  EXPECT_EQ(testutil::ReadFileOrDie(record / "secrets"),
            "{\"device_key\":\"wsp_device_preflight\"}\n");
  const std::string validated = testutil::ReadFileOrDie(record / "validate-1.path");
  EXPECT_EQ(fs::path(validated).parent_path().parent_path(), parent);
  EXPECT_TRUE(fs::path(validated).parent_path().filename().string().starts_with(".vector-preflight-"));
  EXPECT_NE(testutil::ReadFileOrDie(record / "validate-1.toml").find("/vector-secrets.json\""),
            std::string::npos);
  EXPECT_TRUE(Leftovers(parent).empty());

  // A refusal names the file that was validated and carries Vector's output.
  SetEnv("FAKE_VECTOR_REFUSE", "  x sinks.morvellan_runtime: unknown field  ");
  Status s = preflightVectorConfig(vector.string(), parent, options);
  ASSERT_FALSE(s);
  const std::string second = testutil::ReadFileOrDie(record / "validate-2.path");
  EXPECT_EQ(s.error().Message(),
            "vector validate failed for " + second + ": x sinks.morvellan_runtime: unknown field");
  EXPECT_TRUE(Leftovers(parent).empty());

  const fs::path target = parent / "vector.toml";
  s = preValidateVectorConfig(vector.string(), target, "data_dir = \"/d\"\n");
  ASSERT_FALSE(s);
  const std::string third = testutil::ReadFileOrDie(record / "validate-3.path");
  EXPECT_EQ(fs::path(third).parent_path(), parent);
  EXPECT_TRUE(fs::path(third).filename().string().starts_with(".vector-validate-"));
  EXPECT_TRUE(third.ends_with(".toml"));
  EXPECT_EQ(testutil::ReadFileOrDie(record / "validate-3.toml"), "data_dir = \"/d\"\n");
  EXPECT_TRUE(Leftovers(parent).empty());

  SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  ASSERT_TRUE(preValidateVectorConfig(vector.string(), target, "data_dir = \"/d\"\n"));
  EXPECT_TRUE(Leftovers(parent).empty());
  EXPECT_FALSE(fs::exists(target));

  // The stand-in's own checks: a dangling input and an undefined secret.
  s = preValidateVectorConfig(vector.string(), target,
                              "[sinks.s]\ntype = \"http\"\ninputs = [\"nowhere\"]\n");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("Input \"nowhere\" for sink \"s\" doesn't match any components."),
            std::string::npos)
      << s.error().Message();
  s = preValidateVectorConfig(vector.string(), target, "x = \"SECRET[nope.key]\"\n");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("secret backend \"nope\""), std::string::npos);
  // A render failure is returned as it is, and leaves nothing either.
  options.IngestURL = "http://ingest.example";
  s = preflightVectorConfig(vector.string(), parent, options);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrInsecureIngestURL));
  EXPECT_TRUE(Leftovers(parent).empty());

  // A program that cannot be started at all.
  s = ValidateVectorConfig((TempDir() / "no-such-vector").string(), target.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "vector validate failed for " + target.string() + ": ");
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
