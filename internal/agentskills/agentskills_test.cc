#include "internal/agentskills/agentskills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/agentskills/agentskills_detail.h"
#include "internal/agentskills/row/skills_row.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::agentskills {
namespace {

namespace fs = std::filesystem;

class AgentSkillsTest : public testutil::TempHomeTest {
 protected:
  std::string Root() const { return (Home() / ".agents" / "skills").string(); }
  std::map<std::string, std::string> Actions(const std::vector<Result>& results) {
    std::map<std::string, std::string> out;
    for (const auto& r : results) {
      EXPECT_FALSE(r.Err) << r.Skill << ": " << r.Err->Message();
      out[r.Skill] = r.Action;
    }
    return out;
  }
};

TEST_F(AgentSkillsTest, EmbeddedPackMatchesTheSourceFolder) {
  const std::vector<std::string> want = {
      "wispen-feedback",       "wispen-lens-create",     "wispen-memory-distill",
      "wispen-memory-promote", "wispen-memory-recall",   "wispen-session-handoff",
      "wispen-standup",        "wispen-trace-share"};
  ASSERT_EQ(Names(), want);
  EXPECT_EQ(detail::files("wispen-feedback"),
            (std::vector<std::string>{"SKILL.md", "references/bug-report.md",
                                      "references/feedback.md"}));
  EXPECT_EQ(detail::files("wispen-memory-distill"),
            (std::vector<std::string>{"SKILL.md", "references/lesson-quality.md"}));
  for (const auto& name : want) {
    auto bytes = detail::embedded(name, "SKILL.md");
    ASSERT_TRUE(bytes) << name;
    auto disk = sys::ReadFile(fs::path(WISPEN_SKILLS_DIR) / name / "SKILL.md");
    ASSERT_TRUE(disk);
    EXPECT_EQ(*bytes, *disk) << name;
    EXPECT_TRUE(bytes->starts_with("---\nname: " + name + "\n")) << name;
    EXPECT_NE(bytes->find("\nmetadata:\n  version: \"0.1.0\"\n"), std::string_view::npos) << name;
    for (const char* key : {"\ndescription: ", "\nlicense: ", "\ncompatibility: "}) {
      EXPECT_NE(bytes->find(key), std::string_view::npos) << name << key;
    }
  }
}

TEST_F(AgentSkillsTest, InstallRefreshAndForeignDirectories) {
  auto first = apply({Root()}, false);
  ASSERT_EQ(first.size(), 8u);
  for (const auto& [name, action] : Actions(first)) EXPECT_EQ(action, "add") << name;
  fs::path standup = fs::path(Root()) / "wispen-standup";
  EXPECT_EQ(*sys::ReadFile(standup / ".wispen-managed"), "wispen-managed-agent-skill:v1\n");
  struct stat st;
  ASSERT_EQ(::stat((standup / "SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(standup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  for (const auto& [name, action] : Actions(apply({Root()}, false))) {
    EXPECT_EQ(action, "present") << name;
  }

  // An edited file and an added file both make a skill stale; the update
  // restores the embedded bytes and drops the addition.
  ASSERT_TRUE(sys::WriteFile(standup / "SKILL.md", "edited"));
  fs::path recall = fs::path(Root()) / "wispen-memory-recall";
  ASSERT_TRUE(sys::WriteFile(recall / "notes.md", "mine"));
  auto actions = Actions(apply({Root()}, false));
  EXPECT_EQ(actions["wispen-standup"], "update");
  EXPECT_EQ(actions["wispen-memory-recall"], "update");
  EXPECT_EQ(actions["wispen-feedback"], "present");
  EXPECT_EQ(*sys::ReadFile(standup / "SKILL.md"), *detail::embedded("wispen-standup", "SKILL.md"));
  EXPECT_FALSE(fs::exists(recall / "notes.md"));

  // No temporary or aside directories are left in the root.
  for (const auto& e : fs::directory_iterator(Root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(AgentSkillsTest, ForeignMarkersAndPathsAreLeftAlone) {
  ASSERT_TRUE(sys::MkdirAll(Root()));
  struct Case {
    std::string skill;
    std::function<void(const fs::path&)> setup;
  };
  const std::vector<Case> cases = {
      {"wispen-standup", [](const fs::path& p) { ASSERT_TRUE(sys::MkdirAll(p)); }},
      {"wispen-feedback",
       [](const fs::path& p) {
         ASSERT_TRUE(sys::MkdirAll(p));
         ASSERT_TRUE(sys::WriteFile(p / ".wispen-managed", "wispen-managed-agent-skill:v1\n\n"));
       }},
      {"wispen-lens-create",
       [this](const fs::path& p) {
         ASSERT_TRUE(sys::MkdirAll(p));
         auto target = TempDir() / "marker";
         ASSERT_TRUE(sys::WriteFile(target, "wispen-managed-agent-skill:v1\n"));
         ASSERT_EQ(::symlink(target.c_str(), (p / ".wispen-managed").c_str()), 0);
       }},
      {"wispen-memory-promote",
       [](const fs::path& p) {
         ASSERT_TRUE(sys::MkdirAll(p));
         ASSERT_TRUE(sys::WriteFile(p / ".wispen-managed", "someone-else-managed-skill:v1\n"));
       }},
      {"wispen-trace-share", [](const fs::path& p) { ASSERT_TRUE(sys::WriteFile(p, "file")); }},
      {"wispen-session-handoff",
       [this](const fs::path& p) {
         auto dir = TempDir() / "elsewhere";
         ASSERT_TRUE(sys::MkdirAll(dir));
         ASSERT_TRUE(sys::WriteFile(dir / ".wispen-managed", "wispen-managed-agent-skill:v1\n"));
         ASSERT_EQ(::symlink(dir.c_str(), p.c_str()), 0);
       }},
  };
  for (const auto& c : cases) c.setup(fs::path(Root()) / c.skill);
  auto actions = Actions(apply({Root()}, false));
  for (const auto& c : cases) {
    EXPECT_EQ(actions[c.skill], "skip") << c.skill;
    EXPECT_FALSE(Managed((fs::path(Root()) / c.skill).string())) << c.skill;
  }
  EXPECT_EQ(actions["wispen-memory-recall"], "add");
  EXPECT_EQ(*sys::ReadFile(fs::path(Root()) / "wispen-trace-share"), "file");

  auto removed = Uninstall({Root()});
  std::set<std::string> names;
  for (const auto& r : removed) {
    EXPECT_EQ(r.Action, "remove");
    names.insert(r.Skill);
  }
  EXPECT_EQ(names, (std::set<std::string>{"wispen-memory-distill", "wispen-memory-recall"}));
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(Root()) / c.skill)));
  EXPECT_TRUE(fs::exists(TempDir() / "elsewhere" / ".wispen-managed"));
  EXPECT_TRUE(Uninstall({Root()}).empty());
}

TEST_F(AgentSkillsTest, OnlyExistingRefreshesWithoutAdding) {
  EXPECT_TRUE(apply({Root()}, true).empty());
  EXPECT_FALSE(fs::exists(Root()));
  ASSERT_TRUE(detail::write((fs::path(Root()) / "wispen-standup").string(), "wispen-standup"));
  ASSERT_TRUE(sys::WriteFile(fs::path(Root()) / "wispen-standup" / "SKILL.md", "old"));
  auto results = apply({Root()}, true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Action, "update");
}

TEST_F(AgentSkillsTest, RootsFollowClaudeConfiguration) {
  EXPECT_EQ(Roots(Home().string()), std::vector<std::string>{Root()});
  ASSERT_TRUE(sys::MkdirAll(Home() / ".claude"));
  EXPECT_EQ(Roots(Home().string()),
            (std::vector<std::string>{Root(), (Home() / ".claude" / "skills").string()}));
}

// Every runtime with skills of its own has a row, and no other.
TEST(SkillsTable, RowExactlyWhereTheDescriptorSaysSo) {
  runtimes::catalog::ForEach([](const runtimes::catalog::Descriptor& d) {
    const SkillsRow* row = SkillsRowOf(d.runtime);
    EXPECT_EQ(row != nullptr, HasSkillsRow(d)) << d.id;
    if (row != nullptr) {
      EXPECT_NE(row->config_dir, nullptr) << d.id;
    }
  });
}

}  // namespace
}  // namespace wispen::agentskills
