#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/inventory_fixture_test.h"

namespace wispen::endpoint::inventory {
namespace {

namespace fs = std::filesystem;

std::vector<Skill> Of(const std::vector<Skill>& all, const std::string& root) {
  std::vector<Skill> out;
  for (const Skill& s : all) {
    if (s.RootPath == root) out.push_back(s);
  }
  return out;
}

TEST_F(InventoryTest, MissingRootsGiveOneRecordEach) {
  auto skills = detail::scanSkills(H(), W(), "full", {}, false, 0);
  ASSERT_EQ(skills.size(), 8u);
  for (const Skill& s : skills) {
    EXPECT_FALSE(s.Exists);
    EXPECT_EQ(s.ParserStatus, "not_found");
    EXPECT_EQ(s.Reason, "not found");
    EXPECT_TRUE(s.SkillName.empty());
  }
  EXPECT_EQ(detail::scanSkills(H(), "", "full", {}, false, 0).size(), 4u);
  EXPECT_EQ(detail::scanSkills(H(), W(), "full", {"agent_skills"}, false, 0).size(), 2u);

  // CLAUDE_CONFIG_DIR moves the Claude Code user root.
  SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "cc").string());
  skills = detail::scanSkills(H(), "", "full", {"claude_code"}, false, 0);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].RootPath, (TempDir() / "cc/skills").string());
}

TEST_F(InventoryTest, SkillRootContents) {
  const fs::path cursor = Home() / ".cursor/skills";
  fs::create_directories(cursor);  // empty: no record
  const fs::path agents = Home() / ".agents/skills";
  fs::create_directories(agents / "no-manifest");
  testutil::WriteFileOrDie(agents / "plain-file", "x");
  fs::create_directories(agents / "dir-manifest/SKILL.md");
  testutil::WriteFileOrDie(TempDir() / "elsewhere/linked/SKILL.md", "# linked\n");
  fs::create_symlink(TempDir() / "elsewhere/linked", agents / "linked");
  testutil::WriteFileOrDie(agents / "real/SKILL.md", "---\nname: real\napi_key: abc\n---\n");

  auto skills = detail::scanSkills(H(), "", "full", {}, true, 0);
  EXPECT_TRUE(Of(skills, cursor.string()).empty());
  auto in_agents = Of(skills, agents.string());
  ASSERT_EQ(in_agents.size(), 3u);
  std::map<std::string, Skill> by_name;
  for (const Skill& s : in_agents) by_name[s.SkillName] = s;
  EXPECT_EQ(by_name["dir-manifest"].ParserStatus, "unsupported");
  EXPECT_EQ(by_name["dir-manifest"].Reason, "manifest path is a directory");
  EXPECT_EQ(by_name["linked"].ParserStatus, "ok");
  EXPECT_EQ(by_name["real"].ParserStatus, "ok");
  EXPECT_TRUE(by_name["real"].Readable);
  EXPECT_EQ(by_name["real"].FileSHA256, detail::hashBytes("---\nname: real\napi_key: abc\n---\n"));
  ASSERT_TRUE(by_name["real"].Content.has_value());
  EXPECT_EQ(by_name["real"].Content->Text, "---\nname: real\napi_key: [REDACTED]\n---\n");
  EXPECT_EQ(by_name["real"].ManifestPath, (agents / "real/SKILL.md").string());
  EXPECT_EQ(by_name["real"].SkillNameHash, detail::hashString("real"));

  // A root that is a file.
  testutil::WriteFileOrDie(Home() / ".cursor/skills-cursor", "x");
  skills = detail::scanSkills(H(), "", "full", {"cursor"}, false, 0);
  auto file_root = Of(skills, (Home() / ".cursor/skills-cursor").string());
  ASSERT_EQ(file_root.size(), 1u);
  EXPECT_EQ(file_root[0].ParserStatus, "unsupported");
  EXPECT_EQ(file_root[0].Reason, "path is not a directory");
}

TEST_F(InventoryTest, AtMostTwoHundredSkillsPerRoot) {
  const fs::path root = Home() / ".cursor/skills";
  for (int i = 0; i < 250; ++i) {
    testutil::WriteFileOrDie(root / fmt::format("s{:03}", i) / "SKILL.md", "x");
  }
  auto skills = detail::scanSkills(H(), "", "full", {"cursor"}, false, 0);
  auto got = Of(skills, root.string());
  ASSERT_EQ(got.size(), 200u);
  std::set<std::string> names;
  for (const Skill& s : got) names.insert(s.SkillName);
  EXPECT_EQ(*names.begin(), "s000");
  EXPECT_EQ(*names.rbegin(), "s199");
}

TEST_F(InventoryTest, IntelKeys) {
  const fs::path shared = Home() / ".agents/skills";
  testutil::WriteFileOrDie(shared / "lint/SKILL.md", "lint");
  testutil::WriteFileOrDie(shared / "fmt/SKILL.md", "fmt");
  testutil::WriteFileOrDie(shared / "dots/SKILL.md", "dots");
  testutil::WriteFileOrDie(shared / "unlisted/SKILL.md", "u");
  fs::create_directories(Home() / ".claude/skills");
  fs::create_symlink(shared / "lint", Home() / ".claude/skills/lint");
  testutil::WriteFileOrDie(Home() / ".agents/.skill-lock.json", R"({"version":1,"skills":{
    "lint":{"source":"acme/tools","sourceType":"github"},
    "fmt":{"source":"acme/tools","sourceType":"GitHub"},
    "dots":{"source":"acme/../x","sourceType":"github"}}})");
  auto skills = detail::scanSkills(H(), "", "full", {}, false, 0);
  std::map<std::string, std::string> keys;
  int lint_records = 0;
  for (const Skill& s : skills) {
    if (s.SkillName.empty()) continue;
    keys[s.Runtime + ":" + s.SkillName] = s.IntelKey;
    if (s.SkillName == "lint") ++lint_records;
  }
  EXPECT_EQ(lint_records, 2);
  EXPECT_EQ(keys["agent_skills:lint"], "skill:acme/tools#lint");
  EXPECT_EQ(keys["claude_code:lint"], "skill:acme/tools#lint");
  EXPECT_EQ(keys["agent_skills:fmt"], "");
  EXPECT_EQ(keys["agent_skills:dots"], "");
  EXPECT_EQ(keys["agent_skills:unlisted"], "");
  // Sorted by runtime first.
  EXPECT_EQ(skills.front().Runtime, "agent_skills");
}

}  // namespace
}  // namespace wispen::endpoint::inventory
