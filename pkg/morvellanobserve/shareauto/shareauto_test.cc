#include "pkg/morvellanobserve/shareauto/shareauto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::shareauto {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFileOrDie;

class ShareautoTest : public testutil::TempHomeTest {
 protected:
  fs::path Repo() const { return TempDir() / "repo"; }
  void Marker(const fs::path& dir, bool enabled) {
    WriteFileOrDie(
        dir / ".wispen" / "share.json",
        std::string(R"({"schema_version":"wispen.share_settings.v1","auto":{"enabled":)") +
            (enabled ? "true" : "false") + "}}");
  }
};

TEST_F(ShareautoTest, HookPathAndLoading) {
  EXPECT_EQ(HookPath(), (Home() / ".wispen" / "endpoint" / "share.json").string());
  auto [defaults, err] = Load((TempDir() / "missing.json").string());
  EXPECT_TRUE(err);
  EXPECT_EQ(defaults.Global(), "");
  WriteFileOrDie(TempDir() / "bad.json", "{");
  auto [bad, bad_err] = Load((TempDir() / "bad.json").string());
  EXPECT_FALSE(bad_err);
  WriteFileOrDie(
      TempDir() / "s.json",
      R"({"schema_version":"old","auto":{"enabled":false,"state":"on"},"projects":[{"path":"/p","enabled":true}]})");
  auto [s, ok] = Load((TempDir() / "s.json").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.schema_version, "wispen.share_settings.v1");
  EXPECT_EQ(s.Global(), "on");
  ASSERT_EQ(s.projects.size(), 1u);
}

TEST_F(ShareautoTest, ResolveOrder) {
  fs::create_directories(Repo() / "sub");
  const std::string sub = (Repo() / "sub").string();
  Settings on;
  on.auto_.enabled = true;
  on.auto_.visibility = "direct";
  AutoDecision d = Resolve(sub, on);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.source, "user");
  EXPECT_EQ(d.visibility, "direct");

  // A marker alone turns nothing on; it is noted as untrusted.
  Settings none;
  Marker(Repo(), true);
  d = Resolve(sub, none);
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.untrusted_marker, Repo().string());

  // The user's project setting there decides.
  Settings project;
  project.projects.push_back({Repo().string(), true, "private"});
  d = Resolve(sub, project);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.source, "project");
  EXPECT_EQ(d.visibility, "private");
  EXPECT_EQ(d.untrusted_marker, "");

  // A disabling marker wins over the project setting of its own directory.
  Marker(Repo(), false);
  d = Resolve(sub, project);
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.source, "marker");
  EXPECT_EQ(d.overridden, Repo().string());

  // The global "off" overrides an enabled project.
  Marker(Repo(), true);
  project.auto_.state = "off";
  d = Resolve(sub, project);
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.source, "user");
  EXPECT_EQ(d.overridden, Repo().string());
  EXPECT_FALSE(Resolve("relative/dir", on).source == "project");
}

TEST_F(ShareautoTest, ForHook) {
  const std::string path = (TempDir() / "share.json").string();
  EXPECT_FALSE(ForHook(path, "/w").first);
  WriteFileOrDie(path, R"({"auto":{"enabled":true,"visibility":"public"}})");
  EXPECT_EQ(ForHook(path, "/w"), std::make_pair(true, std::string("public")));
  WriteFileOrDie(path, R"({"auto":{"enabled":"yes"}})");
  EXPECT_FALSE(ForHook(path, "/w").first);
}

// The hook's answer is the full walk's, whatever the settings and the
// markers above the folder: it skips the walk only where nothing it finds
// could turn sharing on.
TEST_F(ShareautoTest, ForHookAgreesWithTheWalk) {
  fs::create_directories(Repo() / "sub");
  const std::string sub = (Repo() / "sub").string();
  const std::string path = (TempDir() / "share.json").string();
  const std::string project = R"(,"projects":[{"path":")" + Repo().string() +
                              R"(","enabled":true,"visibility":"private"}])";
  const std::string settings[] = {
      "",
      R"({"auto":{"enabled":false}})",
      R"({"auto":{"enabled":true,"visibility":"public"}})",
      R"({"auto":{"enabled":false,"state":"on","visibility":"direct"}})",
      R"({"auto":{"enabled":true,"state":"off"}})",
      R"({"auto":{"enabled":false})" + project + "}",
      R"({"auto":{"enabled":true,"state":"off"})" + project + "}",
      "{",
  };
  enum class Mark { kNone, kOn, kOff };
  for (const std::string& text : settings) {
    for (Mark mark : {Mark::kNone, Mark::kOn, Mark::kOff}) {
      std::error_code ec;
      fs::remove(path, ec);
      fs::remove_all(Repo() / ".wispen", ec);
      if (!text.empty()) WriteFileOrDie(path, text);
      if (mark != Mark::kNone) Marker(Repo(), mark == Mark::kOn);
      auto [loaded, err] = Load(path);
      std::pair<bool, std::string> want{false, ""};
      if (err) {
        AutoDecision d = Resolve(sub, loaded);
        if (d.enabled) want = {true, d.visibility};
      }
      EXPECT_EQ(ForHook(path, sub), want) << text << " marker " << static_cast<int>(mark);
    }
  }
  // Both ways of turning sharing on occur above.
  fs::remove_all(Repo() / ".wispen");
  WriteFileOrDie(path, settings[2]);
  EXPECT_EQ(ForHook(path, sub), std::make_pair(true, std::string("public")));
  WriteFileOrDie(path, settings[5]);
  EXPECT_EQ(ForHook(path, sub), std::make_pair(true, std::string("private")));
}

TEST_F(ShareautoTest, DefaultPathFollowsTheVariable) {
  SetEnv("WISPEN_SHARE_SETTINGS_FILE", std::nullopt);
  EXPECT_EQ(DefaultPath(), HookPath());
  SetEnv("WISPEN_SHARE_SETTINGS_FILE", "  /x/s.json \n");
  EXPECT_EQ(DefaultPath(), "/x/s.json");
  SetEnv("WISPEN_SHARE_SETTINGS_FILE", "   ");
  EXPECT_EQ(DefaultPath(), HookPath());
}

TEST_F(ShareautoTest, SaveWritesExactFilesWithTheirModes) {
  const fs::path path = Home() / ".wispen" / "endpoint" / "share.json";
  Settings s;
  s.SetGlobal("off");
  s.auto_.visibility = "private";
  s.projects.push_back({"/a/Proj", true, "direct"});
  s.projects.push_back({"/a/proj", false, ""});
  ASSERT_TRUE(Save(path.string(), s));
  EXPECT_EQ(testutil::ReadFileOrDie(path),
            "{\n  \"schema_version\": \"wispen.share_settings.v1\",\n  \"auto\": {\n"
            "    \"enabled\": false,\n    \"state\": \"off\",\n    \"visibility\": \"private\"\n"
            "  },\n  \"projects\": [\n    {\n      \"path\": \"/a/Proj\",\n      \"enabled\": "
            "true,\n      \"visibility\": \"direct\"\n    },\n    {\n      \"path\": "
            "\"/a/proj\",\n      \"enabled\": false\n    }\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read back: the state and both projects survive; case makes two projects.
  auto [back, err] = Load(path.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(back.Global(), "off");
  ASSERT_EQ(back.projects.size(), 2u);
  fs::create_directories(Repo());
  EXPECT_FALSE(SamePath("/a/Proj", "/a/proj"));
  EXPECT_TRUE(SamePath(Repo().string(), (Repo() / "." / "").string()));
  EXPECT_FALSE(SamePath("  ", "  "));

  shareauto::Marker m;
  m.auto_ = {true, "on", "direct"};
  ASSERT_TRUE(SaveMarker(Repo().string(), m));
  EXPECT_EQ(testutil::ReadFileOrDie(MarkerPath(Repo().string())),
            "{\n  \"schema_version\": \"wispen.share_settings.v1\",\n  \"auto\": {\n"
            "    \"enabled\": true,\n    \"visibility\": \"direct\"\n  }\n}\n");
  ASSERT_EQ(::stat(MarkerPath(Repo().string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((Repo() / ".wispen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No temporary file is left beside either file.
  for (const fs::path& dir : {path.parent_path(), Repo() / ".wispen"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename(), "share.json") << entry.path();
    }
  }
}

TEST_F(ShareautoTest, WalkStopsAfterSixtyFourDirectories) {
  fs::path deep = Repo();
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  Settings s;
  s.projects.push_back({Repo().string(), true, "direct"});
  EXPECT_FALSE(Resolve(deep.string(), s).enabled);
  fs::path near = Repo();
  for (int i = 0; i < 63; ++i) near /= "d";
  EXPECT_TRUE(Resolve(near.string(), s).enabled);
}

}  // namespace
}  // namespace wispen::morvellanobserve::shareauto
