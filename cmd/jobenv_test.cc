#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/jobenv_detail.h"
#include "cmd/root.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

using detail::JobEnv;
using detail::ParseJobEnv;
using detail::ReadJobEnvFile;

TEST(ParseJobEnvTest, Decodes) {
  struct Case {
    const char* json;
    JobEnv want;
  };
  const Case cases[] = {
      {R"({"version":1,"env":{"A":"1","B":"two words"},"extra":[1,{"x":null},true,-2.5e3]})",
       {{"A", "1"}, {"B", "two words"}}},
      {R"( {"env":{}} )", {}},
      {R"({"env":null})", {}},
      {R"({})", {}},
      {"null", {}},
      {R"({"other":"x"})", {}},
      {R"({"Env":{"A":"1"}})", {{"A", "1"}}},
      {R"({"env":{"A":"exact"},"ENV":{"A":"folded"}})", {{"A", "exact"}}},
      {R"({"env":{"A":"1","A":"2"}})", {{"A", "2"}}},
      {R"({"env":{"E":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x"}})",
       {{"E", "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx"}}},
      {"{\"env\":{\"E\":\"a\xff"
       "b\"}}",
       {{"E",
         "a\xef\xbf\xbd"
         "b"}}},
      {R"({"env":{"PATH=x":"1","":"2"}})", {{"PATH=x", "1"}, {"", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseJobEnv(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ParseJobEnvTest, Rejects) {
  const char* bad[] = {
      "",
      "[]",
      R"("env")",
      R"({"env":{"A":1}})",
      R"({"env":["A"]})",
      R"({"env":{"A":"1"}} x)",
      R"({"env":{"A":"1"})",
      R"({"env":{"A":"1}})",
      "{\"env\":{\"A\":\"a\nb\"}}",
      R"({"env":{"A":"\q"}})",
      R"({"x":01})",
      R"({"x":tru})",
      R"({"env":{"A":"1",}})",
  };
  for (const char* json : bad) {
    EXPECT_FALSE(ParseJobEnv(json)) << json;
  }
  EXPECT_EQ(ParseJobEnv(R"({"env":{"A":1}})").error().Message(),
            "value of \"A\" in \"env\" is not a text at offset 12");
}

TEST(CheckJobEnvOwnerTest, OwnerAndMode) {
  struct Case {
    unsigned owner, mode, euid;
    bool ok;
  };
  const Case cases[] = {
      {1000, 0600, 1000, true},  {0, 0644, 1000, true},     {1000, 0644, 1000, true},
      {2000, 0600, 1000, false}, {1000, 0620, 1000, false}, {1000, 0602, 1000, false},
      {0, 0666, 1000, false},    {0, 0600, 0, true},        {1000, 0600, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(detail::CheckJobEnvOwner("f", c.owner, c.mode, c.euid)), c.ok)
        << c.owner << " " << std::oct << c.mode << " " << std::dec << c.euid;
  }
  EXPECT_EQ(detail::CheckJobEnvOwner("/x/env.json", 2000, 0600, 1000).error().Message(),
            "job environment file /x/env.json is owned by uid 2000, not by this user or root");
  EXPECT_EQ(detail::CheckJobEnvOwner("/x/env.json", 0, 0100664, 1000).error().Message(),
            "job environment file /x/env.json is writable by group or others (mode 0664)");
}

class JobEnvFileTest : public testutil::TempHomeTest {
 protected:
  std::string Write(const char* name, const std::string& bytes, mode_t mode = 0600) {
    auto path = TempDir() / name;
    testutil::WriteFileOrDie(path, bytes);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path.string();
  }
};

TEST_F(JobEnvFileTest, RefusesWhatIsNotASafeRegularFile) {
  auto missing = ReadJobEnvFile(TempDir() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));

  auto fifo = TempDir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = ReadJobEnvFile(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_TRUE(errors::Is(from_fifo.error(), sys::ErrNotRegular));

  std::string real = Write("real.json", R"({"env":{"A":"1"}})");
  auto link = TempDir() / "link.json";
  std::filesystem::create_symlink(real, link);
  auto from_link = ReadJobEnvFile(link);
  ASSERT_FALSE(from_link);
  EXPECT_TRUE(errors::Is(from_link.error(), sys::ErrNotRegular));

  std::string shared = Write("shared.json", R"({"env":{"A":"1"}})", 0664);
  EXPECT_FALSE(ReadJobEnvFile(shared));

  std::string broken = Write("broken.json", "{");
  auto decode = ReadJobEnvFile(broken);
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().Message(),
            "read the scheduled job environment " + broken + ": unexpected end of JSON input");

  auto ok = ReadJobEnvFile(real);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at("A"), "1");
}

TEST_F(JobEnvFileTest, OwnerMustBeThisUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files owned by other users";
  // As root: a file of another user is refused.
  std::string other = Write("other.json", R"({"env":{"A":"1"}})", 0644);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto refused = ReadJobEnvFile(other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("owned by uid 65534"), std::string::npos);

  // As an ordinary user: a root-owned file is accepted, one of a third user
  // is refused, and the user's own file is accepted.
  std::string by_root = Write("root.json", R"({"env":{"A":"1"}})", 0644);
  std::string by_third = Write("third.json", R"({"env":{"A":"1"}})", 0644);
  ASSERT_EQ(::chown(by_third.c_str(), 1, 1), 0);
  std::string by_self = Write("self.json", R"({"env":{"A":"1"}})", 0600);
  ASSERT_EQ(::chown(by_self.c_str(), 65534, 65534), 0);
  for (auto dir = TempDir(); dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) {
      ::chmod(dir.c_str(), (st.st_mode & 07777) | 0755);
    }
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    int fails = 0;
    if (!ReadJobEnvFile(by_root)) fails |= 1;
    if (ReadJobEnvFile(by_third)) fails |= 2;
    if (!ReadJobEnvFile(by_self)) fails |= 4;
    ::_exit(fails);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: root's file refused, 2: third user's file accepted, "
                                       "4: own file refused, 10: could not drop privileges";
}

TEST_F(JobEnvFileTest, AppliedByThePreRun) {
  std::string file = Write(
      "job.json", R"({"env":{"WISPEN_T_A":"alpha","WISPEN_T=B":"x","":"y","WISPEN_T_C":""}})");
  SetEnv("WISPEN_T_A", std::nullopt);
  SetEnv("WISPEN_T", std::nullopt);
  SetEnv("WISPEN_T_C", "before");
  cli::Command cmd("sync");
  addJobEnvFlag(cmd);
  ASSERT_TRUE(cmd.LookupFlag("job-env")->hidden);
  ASSERT_TRUE(cmd.LookupFlag("job-env")->Set("  " + file + " "));
  cli::StringWriter err;
  cmd.SetErr(&err);
  applyScheduledJobEnv(cmd);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(sys::GetenvOr("WISPEN_T_A"), "alpha");
  EXPECT_EQ(sys::Getenv("WISPEN_T"), std::nullopt);
  EXPECT_EQ(sys::Getenv("WISPEN_T_C"), "");
}

TEST_F(JobEnvFileTest, MissingFileWarnsAndGoesOn) {
  cli::Command cmd("sync");
  addJobEnvFlag(cmd);
  auto missing = (TempDir() / "gone.json").string();
  ASSERT_TRUE(cmd.LookupFlag("job-env")->Set(missing));
  cli::StringWriter err;
  cmd.SetErr(&err);
  applyScheduledJobEnv(cmd);
  EXPECT_EQ(err.str(), "wispen: scheduled job environment not applied: open " + missing +
                           ": No such file or directory\n");

  // Without the flag, or with a blank value, nothing is read or printed.
  cli::Command plain("status");
  plain.SetErr(&err);
  err.clear();
  applyScheduledJobEnv(plain);
  ASSERT_TRUE(cmd.LookupFlag("job-env")->Set("   "));
  applyScheduledJobEnv(cmd);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace wispen::cmd
