#include "internal/endpoint/lifecycle/logaccess.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/runtimelog/loggroup/loggroup.h"
#include "lib/sys/winsecurity/winsecurity.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

constexpr int64_t kGid = 54321;

// An install result with only its log access members set.
EndpointInstallResult LogResult(std::string access, bool created, std::vector<std::string> added,
                                std::vector<std::string> problems) {
  EndpointInstallResult r;
  r.LogAccess = std::move(access);
  r.LogGroupCreated = created;
  r.LogReadersAdded = std::move(added);
  r.LogReaderProblems = std::move(problems);
  return r;
}

// The system's group tools, faked: a group database in memory, each run
// recorded as "tool arg...", and accounts whose addition fails.
class LogAccessTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = (ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl").string();
  }
  runtimelog::config::Config System(std::string access) {
    auto cfg = runtimelog::config::Default(false, log_);
    cfg.log_access = std::move(access);
    return cfg;
  }
  // Switching the system log and dropping to another account need root,
  // which CI has.
  bool HaveRoot() { return ::geteuid() == 0; }

  std::string log_;
  std::map<std::string, int64_t> groups_;
  std::vector<std::string> runs_;
  std::set<std::string> failing_accounts_;
  testutil::Override<decltype(runtimelog::loggroup::lookupGroup)> lookup_{
      runtimelog::loggroup::lookupGroup, [this](std::string_view name) -> Result<runtimelog::loggroup::GroupInfo> {
        auto it = groups_.find(std::string(name));
        if (it == groups_.end()) return runtimelog::loggroup::GroupInfo{};
        return runtimelog::loggroup::GroupInfo{it->second, "", true};
      }};
  testutil::Override<decltype(runtimelog::loggroup::findTool)> find_{
      runtimelog::loggroup::findTool,
      [](std::string_view name) -> Result<std::string> { return "/usr/sbin/" + std::string(name); }};
  testutil::Override<decltype(runtimelog::loggroup::runTool)> run_{
      runtimelog::loggroup::runTool, [this](const std::string& program, const std::vector<std::string>& args) {
        std::string line = fs::path(program).filename().string();
        for (const auto& a : args) line += " " + a;
        runs_.push_back(line);
        runtimelog::loggroup::ToolRun r;
        if (program.ends_with("groupadd")) groups_[args.back()] = kGid;
        if (program.ends_with("gpasswd") && failing_accounts_.contains(args[1])) {
          r.failure = runtimelog::loggroup::toolError{line, errors::New("exit status 3"),
                                          "gpasswd: user '" + args[1] + "' does not exist"};
        }
        return r;
      }};
};

TEST_F(LogAccessTest, SwitchesAgainstTheInstallMode) {
  struct Case {
    const char* name;
    bool user_mode;
    std::string access, dashboard;
    std::string want_access, want_dashboard;  // empty: passes
  };
  const Case cases[] = {
      {"user restricted", true, "restricted", "",
       "--log-access restricted applies to a system install; a user-mode log is already private "
       "to its user",
       ""},
      {"user Shared", true, " Shared ", "", "", ""},
      {"user SHARED", true, "SHARED", "", "", ""},
      {"unknown mode", false, "open", "",
       "unknown log access mode \"open\" (want shared or restricted)", ""},
      {"user dashboard disabled", true, "", "disabled", "",
       "--dashboard disabled applies to a system install (--system); it is the administrator's "
       "switch for every account"},
      {"user dashboard Enabled", true, "", " Enabled", "",
       "--dashboard enabled applies to a system install (--system); it is the administrator's "
       "switch for every account"},
      {"bad dashboard", false, "", "off", "",
       "--dashboard must be enabled or disabled, not \"off\""},
      {"system restricted, dashboard disabled", false, "Restricted", "disabled", "", ""},
  };
  for (const auto& c : cases) {
    auto cfg = runtimelog::config::Default(c.user_mode, log_);
    cfg.log_access = c.access;
    cfg.dashboard = c.dashboard;
    auto a = validateLogAccess(cfg);
    auto d = validateDashboard(cfg);
    EXPECT_EQ(a ? "" : a.error().Message(), c.want_access) << c.name;
    EXPECT_EQ(d ? "" : d.error().Message(), c.want_dashboard) << c.name;
  }
}

TEST_F(LogAccessTest, ReaderAccounts) {
  failing_accounts_ = {"bob"};
  struct Case {
    const char* name;
    runtimelog::config::Config cfg;
    std::vector<std::string> names;
    std::vector<std::string> runs, added, warnings;
  };
  auto user = runtimelog::config::Default(true, "");
  user.log_access = "restricted";
  const Case cases[] = {
      {"trimmed, once each, blanks skipped", System("restricted"), {" alice", "alice", ""},
       {"gpasswd -a alice wispen-log"}, {"alice"}, {}},
      {"a failed addition is a warning", System("restricted"), {"bob", "carol"},
       {"gpasswd -a bob wispen-log", "gpasswd -a carol wispen-log"}, {"carol"},
       {"could not add bob to the wispen-log group: gpasswd -a bob wispen-log: exit status 3: "
        "gpasswd: user 'bob' does not exist"}},
      {"a name the tools would misread", System("restricted"), {"-x"}, {}, {},
       {"could not add -x to the wispen-log group: invalid account name \"-x\""}},
      {"shared access", System("shared"), {" alice", "bob"}, {}, {},
       {"ignored log readers  alice, bob: the system log is shared, so every account can already "
        "read it"}},
      {"user mode", user, {"alice"}, {}, {}, {}},
      {"no names", System("restricted"), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    runs_.clear();
    auto got = addLogReaders(c.names, c.cfg);
    EXPECT_EQ(runs_, c.runs) << c.name;
    EXPECT_EQ(got.added, c.added) << c.name;
    EXPECT_EQ(got.warnings, c.warnings) << c.name;
  }
}

TEST_F(LogAccessTest, PrepareAndRestore) {
  if (!HaveRoot()) GTEST_SKIP() << "switching the system log needs root";
  // A first restricted install creates the group and restricts a new log.
  auto first = logAccessRestorer(System("restricted"));
  auto prepared = prepareSystemLog(System(" RESTRICTED "));
  ASSERT_TRUE(prepared.status) << prepared.status.error().Message();
  EXPECT_TRUE(prepared.group_created);
  EXPECT_EQ(runs_, std::vector<std::string>{"groupadd --system wispen-log"});
  EXPECT_TRUE(mo::RuntimeLogAccessRestricted(log_));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(log_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kGid));

  // Its rollback removes the files the failed install left.
  testutil::WriteFileOrDie(log_, "");
  first();
  for (const auto& p : {log_, log_ + ".lock", mo::LogAccessMarkerPath(log_).string()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }

  // A reinstall over a restricted log that switched it to shared puts the
  // restriction back on rollback; the group is found this time.
  runs_.clear();
  ASSERT_TRUE(prepareSystemLog(System("restricted")).status);
  testutil::WriteFileOrDie(log_, "{}\n");
  auto reinstall = logAccessRestorer(System("shared"));
  auto shared = prepareSystemLog(System("shared"));
  ASSERT_TRUE(shared.status) << shared.status.error().Message();
  EXPECT_FALSE(shared.group_created);
  EXPECT_FALSE(mo::RuntimeLogAccessRestricted(log_));
  reinstall();
  EXPECT_TRUE(mo::RuntimeLogAccessRestricted(log_));
  EXPECT_EQ(testutil::ReadFileOrDie(log_), "{}\n");
  EXPECT_EQ(runs_, std::vector<std::string>{});

  // After a successful install of the same mode the restorer changes nothing.
  auto same = logAccessRestorer(System("restricted"));
  same();
  EXPECT_TRUE(mo::RuntimeLogAccessRestricted(log_));
}

TEST_F(LogAccessTest, PrepareErrors) {
  testutil::Override ensure{runtimelog::loggroup::Ensure, [](std::string_view) -> Result<runtimelog::loggroup::Ensured> {
                              return errors::New("create group wispen-log: groupadd: exit status 10");
                            }};
  auto got = prepareSystemLog(System("restricted"));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().Message(),
            "the wispen-log group: create group wispen-log: groupadd: exit status 10");
  EXPECT_FALSE(got.group_created);

  // Both steps of a switch always run; their errors come together.
  std::vector<std::string> steps;
  testutil::Override share{logswitch::ShareSystemLog, [&](const std::string&) -> wispen::Status {
                             steps.push_back("share");
                             return errors::New("share failed");
                           }};
  testutil::Override settle{SettleMetadataHashKeyAccess,
                            [&](bool user_mode, const std::string& path) -> wispen::Status {
                              steps.push_back(fmt::format("settle {} {}", user_mode, path));
                              return errors::New("settle failed");
                            }};
  auto s = shareLog(log_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "share failed\nsettle failed");
  EXPECT_EQ(steps, (std::vector<std::string>{"share", "settle false " + log_}));
}

TEST_F(LogAccessTest, Report) {
  struct Case {
    const char* name;
    EndpointInstallResult result;
    std::string linux_text, windows_text;
  };
  const std::string linux_restricted =
      "Runtime log access: restricted (root and the wispen-log group only; hooks send events to "
      "/run/wispen/ingest.sock)\n";
  const std::string windows_restricted =
      "Runtime log access: restricted (SYSTEM, Administrators and the wispen-log group only; "
      "hooks send events to \\\\.\\pipe\\wispen-agent-ingest)\n";
  const std::string linux_add = "gpasswd -a <account> wispen-log (as root)\n";
  const std::string windows_add = "net localgroup wispen-log <account> /add (from an elevated shell)\n";
  const std::string created =
      "Created the wispen-log group. Add each account that should read the log, such as a log "
      "shipper's: ";
  const std::string in_group = "Accounts that read the log need to be in the wispen-log group: ";
  const std::string added =
      "Added to the wispen-log group: alice, carol (each takes effect at that account's next "
      "login)\n";
  const std::string shared =
      "Runtime log access: shared (any local account can append to and read the log; "
      "--log-access restricted narrows it)\n";
  const Case cases[] = {
      {"shared", LogResult("shared", false, {}, {"ignored log readers x: ..."}),
       shared + "Warning: ignored log readers x: ...\n",
       shared + "Warning: ignored log readers x: ...\n"},
      {"created, nobody added", LogResult("restricted", true, {}, {}), linux_restricted + created + linux_add,
       windows_restricted + created + windows_add},
      {"created and added", LogResult("restricted", true, {"alice", "carol"}, {"could not add bob"}),
       linux_restricted + added + in_group + linux_add + "Warning: could not add bob\n",
       windows_restricted + added + in_group + windows_add + "Warning: could not add bob\n"},
      {"group found", LogResult("restricted", false, {}, {}), linux_restricted + in_group + linux_add,
       windows_restricted + in_group + windows_add},
      {"user mode", LogResult("", false, {}, {}), "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream l, w;
    reportLogAccess(l, c.result);
    windows::reportLogAccess(w, c.result);
    EXPECT_EQ(l.str(), c.linux_text) << c.name;
    EXPECT_EQ(w.str(), c.windows_text) << c.name;
  }
}

TEST_F(LogAccessTest, Elevation) {
  EXPECT_EQ(HasSystemPrivileges(), ::geteuid() == 0);
  sys::winsecurity::ScopedMachine machine;
  auto& m = sys::winsecurity::Current();
  EXPECT_FALSE(windows::HasSystemPrivileges());
  m.SetProcessElevated(true);
  EXPECT_TRUE(windows::HasSystemPrivileges());
  m.FailOn("OpenProcessToken", "", sys::winsecurity::kErrorAccessDenied);
  EXPECT_FALSE(windows::HasSystemPrivileges());
  EXPECT_EQ(m.OpenTokens(), 0u);
}

TEST_F(LogAccessTest, ReadableAsAnOrdinaryUser) {
  if (!HaveRoot()) GTEST_SKIP() << "dropping to the nobody account needs root";
  fs::path secret = TempDir() / "secret.log";
  fs::path open = TempDir() / "open.log";
  testutil::WriteFileOrDie(secret, "x");
  testutil::WriteFileOrDie(open, "x");
  fs::permissions(secret, fs::perms(0600));
  fs::permissions(open, fs::perms(0644));
  fs::permissions(TempDir(), fs::perms(0755));
  for (fs::path p = TempDir().parent_path(); p != p.root_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  EXPECT_TRUE(readable(secret.string()));
  EXPECT_FALSE(readable((TempDir() / "missing").string()));
  // The same question asked by the nobody account.
  auto as_nobody = [](const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);
      }
      ::_exit(readable(path) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_nobody(secret.string()), 1);
  EXPECT_EQ(as_nobody(open.string()), 0);
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
