#include "pkg/morvellanobserve/shareauto/shareauto.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::shareauto {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFileOrDie;

class ShareautoTest : public testutil::TempHomeTest {
 protected:
  fs::path Repo() const { return TempDir() / "repo"; }
  void Marker(const fs::path& dir, bool enabled) {
    WriteFileOrDie(dir / ".wispen" / "share.json",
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
  WriteFileOrDie(TempDir() / "s.json",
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

}  // namespace
}  // namespace wispen::morvellanobserve::shareauto
