#include "internal/consoleuser/consoleuser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/sys/standin/consolesession.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::consoleuser {
namespace {

class ConsoleUserTest : public testutil::TempHomeTest {};

// The answer names `user` at `home` (nobody when `user` is empty), or is
// the error `error`.
void ExpectConsoleAnswer(const Result<ConsoleUser>& got, const std::string& user,
                         const std::string& home, const std::string& error) {
  if (!error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Found, !user.empty());
  EXPECT_EQ(got->Username, user);
  EXPECT_EQ(got->HomeDir, home);
}

TEST_F(ConsoleUserTest, ActiveConsoleUserFromTheSeat) {
  const std::string seat = (TempDir() / "seat0").string();
  testutil::Override path{consoleSeatPath, [&] { return seat; }};
  struct Case {
    std::string content;  // "-" for no seat file
    std::string user, home, error;
  };
  // daemon (uid 1) has an existing home, nobody's is /nonexistent.
  const Case cases[] = {
      {"-", "", "", ""},
      {"ACTIVE=c1\nACTIVE_UID=0\n", "", "", ""},
      {"ACTIVE=c2\n", "", "", ""},
      {"ACTIVE_UID=65534\n", "", "", ""},
      {"ACTIVE_UID=x1\n", "", "", ""},
      {"STATE=x\nACTIVE_UID= 1\n", "daemon", "/usr/sbin", ""},
      {"ACTIVE_UID=4242421\n", "", "", "no account for console uid 4242421"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::filesystem::remove(seat);
    if (c.content != "-") testutil::WriteFileOrDie(seat, c.content);
    ExpectConsoleAnswer(activeConsoleUser(), c.user, c.home, c.error);
    if (!c.error.empty()) continue;
    auto list = activeConsoleUsers();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.user.empty() ? 0u : 1u);
    if (!c.user.empty()) {
      EXPECT_EQ(list->front().Username, c.user);
    }
  }
  // A seat that cannot be read is an error, passed on by the list.
  std::filesystem::remove(seat);
  std::filesystem::create_directories(seat);
  EXPECT_FALSE(activeConsoleUser());
  EXPECT_FALSE(activeConsoleUsers());
}

// The Windows answers over the console-session stand-in: a service asks for
// the console session's user, anyone else is the console user themselves.
TEST_F(ConsoleUserTest, WindowsConsoleUser) {
  testutil::Override windows{sys::standin::Platform,
                             [] { return std::string(sys::standin::kWindows); }};
  using sys::standin::ConsoleSessions;
  const std::string system(sys::standin::kLocalSystemSid);
  struct Case {
    std::string name;
    std::string process_sid;
    bool session = false;  // a console session whose user is S-1-5-21-7
    std::string fail;      // a call made to fail
    std::string user, home, error;
  };
  const Case cases[] = {
      {"service, no session", system, false, "", "", "", ""},
      {"service, domain user", system, true, "", "CORP\\dev", "C:\\Users\\dev", ""},
      {"service, no user token", system, true, "WTSQueryUserToken", "", "", ""},
      {"plain account", "S-1-5-21-8", false, "", "ann", "C:\\Users\\ann", ""},
      {"no token", "S-1-5-21-8", false, "OpenProcessToken", "", "",
       "open this process's access token: denied"},
      {"no token user", "S-1-5-21-8", false, "GetTokenInformation", "", "",
       "read the account this process runs as: denied"},
      {"no system sid", "S-1-5-21-8", false, "CreateWellKnownSid", "", "",
       "resolve the LocalSystem security identifier: denied"},
      {"no name", "S-1-5-21-8", false, "LookupAccountSid", "", "",
       "resolve a name for the account: denied"},
      {"no profile", system, true, "GetUserProfileDirectory", "", "",
       "read the profile directory for dev: denied"},
      {"empty profile", "S-1-5-21-9", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleSessions& w = sys::standin::CurrentConsoleSessions();
    w = ConsoleSessions();
    w.SetProcessUser(c.process_sid);
    w.AddAccount("S-1-5-21-7", "CORP", "dev", "C:\\Users\\dev");
    w.AddAccount("S-1-5-21-8", "", "ann", "C:\\Users\\ann");
    w.AddAccount("S-1-5-21-9", "", "eve", "");
    if (c.session) w.SetConsoleSession(2, "S-1-5-21-7");
    if (!c.fail.empty()) w.FailOn(c.fail, Error(std::string("denied")));
    ExpectConsoleAnswer(activeConsoleUser(), c.user, c.home, c.error);
    EXPECT_EQ(w.OpenTokens(), 0u);
  }
  sys::standin::CurrentConsoleSessions() = ConsoleSessions();
}

TEST_F(ConsoleUserTest, NamedAccounts) {
  const std::string home = Home().string();
  testutil::Override lookup{lookupAccount, [&](std::string_view name) -> Result<osuser::Account> {
                              if (name == "dev") return osuser::Account{"Dev", 1000, 1000, home};
                              if (name == "zero") return osuser::Account{"zero", 0, 0, home};
                              if (name == "slash") return osuser::Account{"slash", 5, 5, "/"};
                              if (name == "none")
                                return osuser::Account{"none", 6, 6, "/nonexistent"};
                              if (name == "empty") return osuser::Account{"empty", 7, 7, ""};
                              if (name == "gone")
                                return osuser::Account{"gone", 8, 8, home + "/gone"};
                              return Error(std::string("no such user"));
                            }};
  for (std::string name : {"", "  ", "root", "zero", "slash", "none", "empty", "gone", "ghost"}) {
    auto got = resolveConfigAccount(name);
    ASSERT_TRUE(got) << name;
    EXPECT_FALSE(got->Found) << name;
  }
  auto dev = resolveConfigAccount(" dev ");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->Found);
  EXPECT_EQ(dev->Username, "Dev");
  EXPECT_EQ(dev->HomeDir, home);
}

TEST_F(ConsoleUserTest, ProfileSwapRestoresEveryVariable) {
  SetEnv("HOME", "/old");
  SetEnv("XDG_CONFIG_HOME", "/old/cfg");
  SetEnv("XDG_DATA_HOME", std::nullopt);
  SetEnv("USERPROFILE", std::nullopt);
  SetEnv("APPDATA", "C:\\before");
  SetEnv("LOCALAPPDATA", std::nullopt);
  auto seen = withUserHome("/u", [] {
    return sys::GetenvOr("HOME") + "|" + sys::Getenv("XDG_CONFIG_HOME").value_or("-") + "|" +
           sys::Getenv("USERPROFILE").value_or("-");
  });
  EXPECT_EQ(seen, "/u|-|-");
  auto after = [] {
    return sys::GetenvOr("HOME") + "|" + sys::Getenv("XDG_CONFIG_HOME").value_or("-") + "|" +
           sys::Getenv("XDG_DATA_HOME").value_or("-") + "|" +
           sys::Getenv("USERPROFILE").value_or("-") + "|" + sys::Getenv("APPDATA").value_or("-") +
           "|" + sys::Getenv("LOCALAPPDATA").value_or("-");
  };
  EXPECT_EQ(after(), "/old|/old/cfg|-|-|C:\\before|-");

  // A function that fails by unwinding leaves the environment as it was.
  EXPECT_THROW(withUserHome("/u", []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(after(), "/old|/old/cfg|-|-|C:\\before|-");

  // The Windows profile sets the four profile variables and removes those
  // that were unset before.
  testutil::Override windows{sys::standin::Platform,
                             [] { return std::string(sys::standin::kWindows); }};
  seen = withUserHome("C:\\Users\\dev", [] {
    return sys::GetenvOr("USERPROFILE") + "|" + sys::GetenvOr("APPDATA") + "|" +
           sys::GetenvOr("LOCALAPPDATA");
  });
  EXPECT_EQ(seen, "C:\\Users\\dev|C:\\Users\\dev\\AppData\\Roaming|C:\\Users\\dev\\AppData\\Local");
  EXPECT_EQ(after(), "/old|/old/cfg|-|-|C:\\before|-");
}

}  // namespace
}  // namespace wispen::consoleuser
