#include "cmd/skills/skills.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

TEST(DisplayPathTest, Cases) {
  EXPECT_EQ(displayPath("/home/u", ""), "-");
  EXPECT_EQ(displayPath("/home/u", "/home/u/.agents/skills"), "~/.agents/skills");
  EXPECT_EQ(displayPath("/home/u", "/home/u"), "~");
  EXPECT_EQ(displayPath("/home/u", "/home/user2/x"), "/home/user2/x");
  EXPECT_EQ(displayPath("/home/u", "/opt/skills"), "/opt/skills");
}

TEST(ReportSkillsTest, ErrorsAndSummaries) {
  using agentskills::Result;
  std::vector<Result> results = {
      {"wispen-a", "/h/.agents/skills", "/h/.agents/skills/wispen-a", "add", std::nullopt},
      {"wispen-b", "/h/.agents/skills", "/h/.agents/skills/wispen-b", "present", std::nullopt},
      {"wispen-c", "/h/.agents/skills", "/h/.agents/skills/wispen-c", "update",
       Error("could not replace /h/.agents/skills/wispen-c: permission denied")},
      {"wispen-d", "/h/.agents/skills", "/h/.agents/skills/wispen-d", "skip", std::nullopt},
      {"wispen-a", "/h/.claude/skills", "/h/.claude/skills/wispen-a", "present", std::nullopt},
  };
  cli::StringWriter out;
  auto st = reportSkills(out, "/h", results, "installed in");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "1 skill(s) could not be written");
  EXPECT_EQ(out.str(),
            "Wispen agent skills: wispen-c in ~/.agents/skills: could not replace "
            "/h/.agents/skills/wispen-c: permission denied\n"
            "Wispen agent skills: 1 installed in ~/.agents/skills\n"
            "Wispen agent skills: 1 already current in ~/.agents/skills\n"
            "Wispen agent skills: wispen-d in ~/.agents/skills was not written by Wispen; left as "
            "is\n"
            "Wispen agent skills: 1 already current in ~/.claude/skills\n");
}

// The built executable, as root and as an ordinary account.
class SkillsBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-skills-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/home");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Runs `wispen skills <args>`; as the unprivileged account that owns the
  // home folder when `unprivileged` is set and this process is root.
  std::tuple<int, std::string, std::string> Skills(const std::string& args, bool unprivileged) {
    std::string prefix;
    if (unprivileged && ::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(root_ + "/home")) {
        EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      EXPECT_EQ(::lchown((root_ + "/home").c_str(), 65534, 65534), 0);
      prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    std::string line = fmt::format(
        "cd {0} && {1}env -i PATH=/usr/bin:/bin HOME={0}/home WISPEN_TELEMETRY=0 {2} skills {3} "
        ">{0}/out 2>{0}/err",
        root_, prefix, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string root_;
};

TEST_F(SkillsBlackBoxTest, RootIsRefused) {
  if (::geteuid() != 0) {
    auto [code, out, err] = Skills("install", false);
    EXPECT_EQ(code, 0) << err;
    return;
  }
  for (const char* verb : {"install", "uninstall"}) {
    auto [code, out, err] = Skills(verb, false);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, fmt::format("Error: wispen skills {} configures one person's agents; run it as "
                               "that user, not as root\n",
                               verb));
  }
  EXPECT_FALSE(fs::exists(root_ + "/home/.agents"));
}

TEST_F(SkillsBlackBoxTest, InstallUpdateAndUninstallAsAUser) {
  auto [code, out, err] = Skills("uninstall", true);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "No Wispen agent skills installed by Wispen.\n");

  fs::create_directories(root_ + "/home/.claude");
  std::tie(code, out, err) = Skills("install", true);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out,
            "Wispen agent skills: 8 installed in ~/.agents/skills\n"
            "Wispen agent skills: 8 installed in ~/.claude/skills\n");
  const std::string skills = root_ + "/home/.agents/skills";
  EXPECT_EQ(testutil::ReadFileOrDie(skills + "/wispen-standup/.wispen-managed"),
            "wispen-managed-agent-skill:v1\n");
  fs::remove_all(root_ + "/home/.claude");

  std::tie(code, out, err) = Skills("install", true);
  EXPECT_EQ(out, "Wispen agent skills: 8 already current in ~/.agents/skills\n");

  testutil::WriteFileOrDie(skills + "/wispen-feedback/SKILL.md", "edited\n");
  testutil::WriteFileOrDie(skills + "/wispen-lens-create/extra.md", "added\n");
  std::tie(code, out, err) = Skills("install", true);
  EXPECT_EQ(out,
            "Wispen agent skills: 2 installed in ~/.agents/skills\n"
            "Wispen agent skills: 6 already current in ~/.agents/skills\n");
  EXPECT_FALSE(fs::exists(skills + "/wispen-lens-create/extra.md"));
  EXPECT_NE(testutil::ReadFileOrDie(skills + "/wispen-feedback/SKILL.md"), "edited\n");

  fs::remove(skills + "/wispen-standup/.wispen-managed");
  std::tie(code, out, err) = Skills("install", true);
  EXPECT_EQ(out,
            "Wispen agent skills: 7 already current in ~/.agents/skills\n"
            "Wispen agent skills: wispen-standup in ~/.agents/skills was not written by Wispen; "
            "left as is\n");
  std::tie(code, out, err) = Skills("uninstall", true);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Wispen agent skills: 7 removed from ~/.agents/skills\n");
  EXPECT_TRUE(fs::exists(skills + "/wispen-standup/SKILL.md"));
  EXPECT_FALSE(fs::exists(skills + "/wispen-feedback"));
}

}  // namespace
}  // namespace wispen::cmd
