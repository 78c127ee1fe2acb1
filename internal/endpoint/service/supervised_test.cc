#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <thread>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

extern char** environ;

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUserNote = "no automatic restart: no service manager; does not survive logout";

// A child of the test running `program args...` (not through the backend).
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, raw.data(), environ), 0);
  return pid;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// Waits until `pid` is gone (reaped by the backend's waiter, or a zombie).
bool WaitDead(int64_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!detail::pidAlive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SupervisedTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    program_ = (TempDir() / "bin" / "collector").string();
    fs::create_directories(TempDir() / "bin");
    fs::copy_file(WISPEN_FAKE_COLLECTOR, program_);
    config_ = (TempDir() / "collector.yaml").string();
  }
  void TearDown() override {
    // Leave no collector behind.
    auto state = detail::readSupervisedState(SupervisedPIDFile(true));
    if (state && state->PID > 0 && detail::running(*state)) ::kill(static_cast<pid_t>(state->PID), SIGKILL);
    TempHomeTest::TearDown();
  }
  detail::supervisedState State() {
    auto s = detail::readSupervisedState(SupervisedPIDFile(true));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : detail::supervisedState{};
  }
  std::string program_, config_;
  Manager m_{true, "none"};
  testutil::Override<sys::Clock> clock_{sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));  // 2026-01-02T03:04:05Z
  }};
};

TEST_F(SupervisedTest, RecordStartStopAndMessages) {
  auto path = m_.WriteUnit(program_, config_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (UserBaseDir() / "collector.pid").string());
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "{\n  \"pid\": 0,\n  \"program\": \"" + program_ + "\",\n  \"config_path\": \"" +
                config_ + "\",\n  \"started_at\": \"\"\n}\n");
  EXPECT_EQ(testing::ModeOf(*path), 0644u);
  auto st = m_.Status();
  EXPECT_EQ(StatusJSON(st), std::string(R"({"label":"wispen-collector-user","loaded":true,"running":false,)") +
                                "\"message\":\"recorded but not running (" + kUserNote +
                                ")\",\"kind\":\"none\"}");

  ASSERT_TRUE(m_.Load());
  auto s = State();
  ASSERT_GT(s.PID, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            fmt::format("{{\n  \"pid\": {},\n  \"program\": \"{}\",\n  \"config_path\": \"{}\",\n  "
                        "\"started_at\": \"2026-01-02T03:04:05Z\",\n  \"started_program\": \"{}\"\n}}\n",
                        s.PID, program_, config_, program_));
  EXPECT_EQ(m_.Status().Message, fmt::format("supervised pid {} ({})", s.PID, kUserNote));
  EXPECT_EQ((Manager{false, "none"}.Status().Message), "no supervised collector recorded");
  // A second load leaves the running collector alone.
  ASSERT_TRUE(m_.Load());
  EXPECT_EQ(State().PID, s.PID);
  // The child leads its own session and writes to collector.out.
  EXPECT_EQ(::getsid(static_cast<pid_t>(s.PID)), s.PID);
  for (int i = 0; i < 100 && testutil::ReadFileOrDie(supervisedLogPath(true)).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testutil::ReadFileOrDie(supervisedLogPath(true)),
            "fake collector started: --config " + config_ + "\n");

  // writeUnit while it runs keeps its process fields.
  ASSERT_TRUE(m_.WriteUnit(program_, config_ + ".next"));
  EXPECT_EQ(State().PID, s.PID);
  EXPECT_EQ(State().StartedProgram, program_);
  EXPECT_EQ(State().ConfigPath, config_ + ".next");

  // Killed behind our back: recorded but not running; load starts a new one.
  ::kill(static_cast<pid_t>(s.PID), SIGKILL);
  ASSERT_TRUE(WaitDead(s.PID));
  EXPECT_FALSE(m_.Status().Running);
  EXPECT_TRUE(m_.Status().Message.starts_with("recorded but not running ("));
  ASSERT_TRUE(m_.Load());
  int64_t second = State().PID;
  EXPECT_NE(second, s.PID);
  ASSERT_TRUE(m_.Unload());
  EXPECT_TRUE(WaitDead(second));
  EXPECT_EQ(State().PID, 0);
  EXPECT_EQ(State().Program, program_);
  EXPECT_EQ(m_.CollectorLog().Path, supervisedLogPath(true).string());
}

TEST_F(SupervisedTest, ForeignPidIsNeverSignalled) {
  pid_t other = Spawn({"/bin/sleep", "30"});
  detail::supervisedState s;
  s.PID = other;
  s.Program = program_;
  s.ConfigPath = config_;
  s.StartedProgram = program_;
  fs::create_directories(UserBaseDir());
  ASSERT_TRUE(detail::writeSupervisedState(SupervisedPIDFile(true), s));
  EXPECT_FALSE(m_.Status().Running);
  EXPECT_FALSE(SupervisedCollectorRunning(SupervisedPIDFile(true)));
  ASSERT_TRUE(m_.Unload());
  EXPECT_TRUE(detail::pidAlive(other));
  EXPECT_EQ(State().PID, 0);
  // load starts a collector of its own.
  ASSERT_TRUE(detail::writeSupervisedState(SupervisedPIDFile(true), s));
  ASSERT_TRUE(m_.Load());
  EXPECT_NE(State().PID, other);
  EXPECT_TRUE(m_.Status().Running);
  ASSERT_TRUE(m_.Unload());
  EXPECT_TRUE(detail::pidAlive(other));
  Reap(other);
}

TEST_F(SupervisedTest, PidOnlyAndCorruptFiles) {
  pid_t other = Spawn({"/bin/sleep", "30"});
  fs::create_directories(UserBaseDir());
  testutil::WriteFileOrDie(SupervisedPIDFile(true), fmt::format("  {}\n", other));
  auto st = m_.Status();
  EXPECT_FALSE(st.Loaded);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(m_.Load().error().Message(), "supervised collector has no recorded program path");
  ASSERT_TRUE(m_.Unload());
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testutil::ReadFileOrDie(SupervisedPIDFile(true)),
            "{\n  \"pid\": 0,\n  \"program\": \"\",\n  \"config_path\": \"\",\n  \"started_at\": \"\"\n}\n");

  testutil::WriteFileOrDie(SupervisedPIDFile(true), "{not json");
  EXPECT_EQ(m_.Status().Message, "no supervised collector recorded");
  auto load = m_.Load();
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().Message().starts_with(
      "no supervised collector recorded; run endpoint install first: "));
  EXPECT_TRUE(m_.Unload());
  ASSERT_TRUE(m_.WriteUnit(program_, config_));
  EXPECT_EQ(State().Program, program_);

  fs::remove(SupervisedPIDFile(true));
  EXPECT_TRUE(errors::Is(m_.Load().error(), sys::ErrNotExist));
}

TEST_F(SupervisedTest, IgnoredTermIsKilledAfterTheGrace) {
  SetEnv("FAKE_COLLECTOR_IGNORE_TERM", "1");
  testutil::Override grace{SupervisedStopGrace, std::chrono::nanoseconds(300ms)};
  testutil::Override poll{SupervisedStopPoll, std::chrono::nanoseconds(20ms)};
  ASSERT_TRUE(m_.WriteUnit(program_, config_));
  ASSERT_TRUE(m_.Load());
  int64_t pid = State().PID;
  // Let the child install its handler.
  for (int i = 0; i < 100 && testutil::ReadFileOrDie(supervisedLogPath(true)).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_.Unload());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(WaitDead(pid));
  EXPECT_EQ(State().PID, 0);
}

TEST(SupervisedPaths, SameWindowsPathAndLiveness) {
  testutil::TempDirectory dir;
  fs::path real = dir.path() / "real";
  testutil::WriteFileOrDie(real, "x");
  fs::create_symlink(real, dir.path() / "link");
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/usr/bin/x", "/usr/bin/x", true},
      {"/usr/bin/x", "/usr//bin/./lib/../x", true},
      {"/usr/bin/x", "/usr/bin/X", false},  // case is kept here
      {real.string(), (dir.path() / "link").string(), true},
      {real.string(), (dir.path() / "missing").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::sameWindowsPath(c.a, c.b), c.same) << c.b;
  EXPECT_TRUE(detail::pidAlive(::getpid()));
  EXPECT_FALSE(detail::pidAlive(0));
  EXPECT_FALSE(detail::pidAlive(-1));
  // A zombie counts as dead.
  pid_t z = ::fork();
  if (z == 0) ::_exit(0);
  // Wait for the exit without collecting it, so the child stays a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(z), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(detail::pidAlive(z));
  int status;
  ::waitpid(z, &status, 0);
  EXPECT_EQ(detail::supervisedCaveats(false), "no automatic restart: no service manager");
  auto vol = volumeID(dir.path().string());
  ASSERT_TRUE(vol);
}

// As an ordinary user, a process of another user answers kill(pid, 0) with
// EPERM: it is alive all the same.
TEST(SupervisedPaths, OtherUsersProcessIsAliveForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    ::_exit(detail::pidAlive(parent) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges";
}

// An ordinary user who cannot read the system collector's state sees an
// unknown status, not a missing collector.
TEST_F(SupervisedTest, UnreadableSystemStateIsUnknownForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Manager sys_m{false, "none"};
  ASSERT_TRUE(sys_m.WriteUnit(program_, config_));
  fs::path base = SupervisedPIDFile(false).parent_path();
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  for (auto dir = base.parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) {
      ::chmod(dir.c_str(), (st.st_mode & 07777) | 0755);
    }
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    auto st = sys_m.Status();
    bool ok = st.Unknown && !st.Loaded && !st.Running &&
              st.Message.find("Permission denied") != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges";
  EXPECT_FALSE(sys_m.Status().Unknown);
}

}  // namespace
}  // namespace wispen::endpoint::service
