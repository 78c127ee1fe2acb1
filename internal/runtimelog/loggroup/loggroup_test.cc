#include "internal/runtimelog/loggroup/loggroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sys/winsecurity/winsecurity.h"
#include "lib/testutil/testutil.h"
#include "lib/textquote/textquote.h"

namespace wispen::runtimelog::loggroup {
namespace {

using ::testing::ElementsAre;

TEST(ValidName, AcceptsOnlyPlainShortNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"wispen-log", true},
      {"a", true},
      {std::string(32, 'g'), true},
      {std::string(33, 'g'), false},
      {"-wispen", false},
      {"wispen log", false},
      {"", false},
      {"wispen;log", false},
      {"gr\xc3\xbcppe", false},
      {"a.b_c-1", true},
  };
  for (const auto& c : cases) {
    auto s = validName(c.name);
    EXPECT_EQ(bool(s), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Message(), "invalid group name " + textquote::Quote(c.name));
    }
  }
  EXPECT_EQ(validName("wispen log").error().Message(), "invalid group name \"wispen log\"");
}

TEST(ValidAccount, AcceptsAccountNamesAndRefusesWhatCouldConfuseATool) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"alice", true},
      {"Mary Ann", true},
      {"o'brien", true},
      {"Jos\xc3\xa9", true},
      {"DOMAIN\\bob", true},
      {"svc$", true},
      {"bob@example", true},
      {"-alice", false},
      {" alice", false},
      {"alice ", false},
      {"a\\b\\c", false},
      {"\\bob", false},
      {"bob\\", false},
      {"DOMAIN \\bob", false},
      {"DOMAIN\\ bob", false},
      {"bob;rm", false},
      {"", false},
      {std::string(257, 'a'), false},
      {"bad\xff", false},
      {"tab\tname", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(validAccount(c.name)), c.ok) << c.name;
  EXPECT_EQ(validAccount("bob;rm").error().Message(), "invalid account name \"bob;rm\"");
  EXPECT_EQ(validAccount("tab\tname").error().Message(), "invalid account name \"tab\\tname\"");
}

TEST(NetSystemError, ReadsTheNumberButNotDigitsOfTheName) {
  auto failure = [](std::string stderr_text) {
    return toolError{"net.exe localgroup", errors::Errorf("exit status 2"), std::move(stderr_text)};
  };
  struct Case {
    std::string stderr_text, account;
    int want;
  } cases[] = {
      {"System error 1378 has occurred.", "alice", 1378},
      {"System error 1378 has occurred. user1378", "user1378", 1378},
      {"bob2024 System error 1378", "CORP\\bob2024", 1378},
      {"no number here", "alice", 0},
      {"id 1234567 is too long", "alice", 0},
      {"error 5", "alice", 5},
  };
  for (const auto& c : cases) {
    auto f = failure(c.stderr_text);
    EXPECT_EQ(netSystemError(&f, c.account), c.want) << c.stderr_text;
  }
  auto no_stderr = failure("");
  EXPECT_EQ(netSystemError(&no_stderr, "alice"), 0);
  EXPECT_EQ(netSystemError(nullptr, "alice"), 0);
}

class GroupTest : public testutil::TempHomeTest {
 protected:
  std::vector<std::string> commands_;
  std::map<std::string, GroupInfo> groups_;
  bool create_works_ = true;
  std::string fail_stderr_;

  testutil::Override<decltype(runTool)> run_{
      runTool, [this](const std::string& program, const std::vector<std::string>& args) {
        std::string command = program;
        for (const auto& a : args) command += " " + a;
        commands_.push_back(command);
        ToolRun run;
        if (!fail_stderr_.empty()) {
          run.failure = toolError{command, errors::Errorf("exit status 9"), fail_stderr_};
        } else if (create_works_ && args.size() == 2 && args[0] == "--system") {
          groups_[args[1]] = GroupInfo{991, "", true};
        }
        return run;
      }};
  testutil::Override<decltype(lookupGroup)> lookup_{
      lookupGroup, [this](std::string_view name) -> Result<GroupInfo> {
        auto it = groups_.find(std::string(name));
        return it == groups_.end() ? GroupInfo{} : it->second;
      }};
  testutil::Override<decltype(findTool)> find_{findTool,
                                               [](std::string_view name) -> Result<std::string> {
                                                 return "/usr/sbin/" + std::string(name);
                                               }};
};

TEST_F(GroupTest, EnsureCreatesAMissingGroupOnce) {
  auto first = Ensure("wispen-log");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->gid, 991);
  EXPECT_TRUE(first->created);
  auto second = Ensure("wispen-log");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_THAT(commands_, ElementsAre("/usr/sbin/groupadd --system wispen-log"));
  EXPECT_EQ(*Lookup("wispen-log"), (std::pair<int64_t, bool>{991, true}));
}

TEST_F(GroupTest, EnsureFailures) {
  create_works_ = false;
  auto lost = Ensure("wispen-log");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "group wispen-log was created but cannot be found");

  fail_stderr_ = "groupadd: cannot lock /etc/group; try again later.";
  auto failed = Ensure("wispen-log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "create group wispen-log: /usr/sbin/groupadd --system wispen-log: exit status 9: "
            "groupadd: cannot lock /etc/group; try again later.");

  commands_.clear();
  auto bad = Ensure("-rf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid group name \"-rf\"");
  EXPECT_TRUE(commands_.empty());
}

TEST_F(GroupTest, AddMemberChecksBothNamesFirst) {
  ASSERT_TRUE(AddMember("wispen-log", "alice"));
  EXPECT_THAT(commands_, ElementsAre("/usr/sbin/gpasswd -a alice wispen-log"));
  commands_.clear();
  auto s = AddMember("wispen log", "-alice");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid group name \"wispen log\"");
  s = AddMember("wispen-log", "-alice");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid account name \"-alice\"");
  EXPECT_TRUE(commands_.empty());
  fail_stderr_ = "gpasswd: user 'nobody1' does not exist";
  s = AddMember("wispen-log", "nobody1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "/usr/sbin/gpasswd -a nobody1 wispen-log: exit status 9: gpasswd: user 'nobody1' does "
            "not exist");
}

TEST(RunTool, CapturesOutputAndTheFailure) {
  auto ok = DefaultRunTool("/bin/sh", {"-c", "echo hello"});
  EXPECT_FALSE(ok.failure);
  EXPECT_EQ(ok.output, "hello\n");
  auto bad = DefaultRunTool("/bin/sh", {"-c", "echo out; echo '  oops  ' >&2; exit 3"});
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.output, "out\n");
  EXPECT_EQ(bad.failure->AsError().Message(),
            "/bin/sh -c echo out; echo '  oops  ' >&2; exit 3: exit status 3: oops");
  auto missing = DefaultRunTool("/nonexistent/tool", {"x"});
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->Stderr, "");
  EXPECT_EQ(missing.failure->AsError().Message(), "/nonexistent/tool x: No such file or directory");
}

class WindowsGroupTest : public ::testing::Test {
 protected:
  sys::winsecurity::ScopedMachine machine_;
  std::vector<std::string> commands_;
  std::string fail_stderr_;
  testutil::Override<decltype(runTool)> run_{
      runTool, [this](const std::string& program, const std::vector<std::string>& args) {
        std::string command = program;
        for (const auto& a : args) command += " " + a;
        commands_.push_back(command);
        ToolRun run;
        if (!fail_stderr_.empty()) {
          run.failure = toolError{command, errors::Errorf("exit status 2"), fail_stderr_};
        } else if (args.size() == 4 && args[2] == "/add") {
          machine_.machine().AddAccount(args[1], "S-1-5-21-1-2-3-1010", 4);
        }
        return run;
      }};
};

TEST_F(WindowsGroupTest, EnsureCreatesTheLocalGroupWithNet) {
  auto made = windows::Ensure("wispen-log");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  EXPECT_THAT(
      commands_,
      ElementsAre("C:\\Windows\\System32\\net.exe localgroup wispen-log /add /comment:Accounts "
                  "that may read the Wispen system runtime log"));
  EXPECT_EQ(*windows::SID("wispen-log"),
            (std::pair<std::string, bool>{"S-1-5-21-1-2-3-1010", true}));
  EXPECT_FALSE(windows::Ensure("wispen-log")->created);
}

TEST_F(WindowsGroupTest, AUserOfTheSameNameIsNotAGroup) {
  machine_.machine().AddAccount("wispen-log", "S-1-5-21-1-2-3-1001", 1);
  auto s = windows::Ensure("wispen-log");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "wispen-log exists on this computer but is not a local group");
  EXPECT_TRUE(commands_.empty());
}

TEST_F(WindowsGroupTest, AddMemberTreatsAlreadyAMemberAsSuccess) {
  fail_stderr_ =
      "System error 1378 has occurred.\n\nThe specified account name is already a member.";
  EXPECT_TRUE(windows::AddMember("wispen-log", "CORP\\user1378"));
  EXPECT_THAT(
      commands_,
      ElementsAre("C:\\Windows\\System32\\net.exe localgroup wispen-log CORP\\user1378 /add"));
  fail_stderr_ = "System error 1789 has occurred for user1378.";
  auto s = windows::AddMember("wispen-log", "user1378");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("exit status 2: System error 1789"));
  fail_stderr_ = "The account name 1378 is not valid";
  EXPECT_FALSE(windows::AddMember("wispen-log", "1378"));
}

}  // namespace
}  // namespace wispen::runtimelog::loggroup
