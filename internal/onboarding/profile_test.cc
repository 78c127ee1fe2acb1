#include "internal/onboarding/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "internal/onboarding/profile_detail.h"
#include "lib/testutil/testutil.h"

namespace wispen::onboarding {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public testutil::TempHomeTest {
 protected:
  fs::path File() const { return Home() / ".wispen" / "profile.json"; }
};

uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool IsHexId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST_F(ProfileTest, PathFollowsHome) {
  EXPECT_EQ(Path(), File());
  SetEnv("HOME", std::nullopt);
  EXPECT_EQ(Path(), fs::path(".") / ".wispen" / "profile.json");
}

TEST_F(ProfileTest, FreshFileIsExactAndOwnerOnly) {
  mode_t old = ::umask(0);
  auto id = StoredInstallID(true);
  ::umask(old);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(IsHexId(*id)) << *id;
  EXPECT_EQ(testutil::ReadFileOrDie(File()),
            "{\n  \"schema_version\": 1,\n  \"install_id\": \"" + *id +
                "\",\n  \"onboarding\": {}\n}\n");
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(File().parent_path()), 0755u);
  // Only the profile is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(File().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile.json"});
  auto again = StoredInstallID(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST_F(ProfileTest, WithoutCreateNothingIsWritten) {
  auto a = StoredInstallID(false);
  auto b = StoredInstallID(false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(fs::exists(File().parent_path()));
}

TEST_F(ProfileTest, DamagedFilesLoadEmptyAndAreNotOverwritten) {
  for (std::string text : {"[]", "{\"schema_version\": 1, \"install_id\": \"ab", "",
                           "{\"schema_version\":1,\"install_id\":\"\"}"}) {
    testutil::WriteFileOrDie(File(), text);
    Profile p = Load();
    if (text.find("\"install_id\":\"\"") == std::string::npos) {
      EXPECT_EQ(p.schema_version, 0) << text;
    }
    EXPECT_EQ(p.install_id, "") << text;
    EXPECT_FALSE(p.Prompted());
    auto id = StoredInstallID(true);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().Message(), "profile.json is unreadable") << text;
    EXPECT_TRUE(errors::Is(id.error(), ErrProfileUnreadable));
    EXPECT_EQ(testutil::ReadFileOrDie(File()), text);
  }
  // A loaded copy of the damaged file saves with a new id.
  ASSERT_TRUE(Save(Load()));
  auto id = StoredInstallID(false);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(IsHexId(*id));
}

TEST_F(ProfileTest, UnreadableFileCarriesItsCause) {
  fs::create_directories(File());  // a folder where the file should be
  auto id = StoredInstallID(true);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("profile.json is unreadable: ")) << id.error().Message();
  EXPECT_TRUE(errors::Is(id.error(), ErrProfileUnreadable));
}

TEST_F(ProfileTest, SaveAndLoadRoundTrip) {
  Profile empty;
  ASSERT_TRUE(Save(empty));
  EXPECT_EQ(empty.install_id, "");  // the fill goes to the file only
  std::string text = testutil::ReadFileOrDie(File());
  EXPECT_NE(text.find("\"onboarding\": {}"), std::string::npos) << text;
  EXPECT_EQ(text.find("pending_submission"), std::string::npos);
  EXPECT_EQ(text.find("history"), std::string::npos);
  EXPECT_EQ(ModeOf(File()), 0600u);

  Profile p = Load();
  EXPECT_EQ(p.schema_version, 1);
  EXPECT_TRUE(IsHexId(p.install_id));
  p.schema_version = 7;  // kept as it is
  p.onboarding.completed_at = "2026-01-02T03:04:05Z";
  p.onboarding.outcome = "pending";
  p.onboarding.destination = "local";
  Submission s;
  s.email = "dev@acme.io";
  s.source = "cli_onboarding";
  p.pending_submission = s;
  p.history = History{"2026-01-03T00:00:00Z"};
  ASSERT_TRUE(Save(p));
  Profile back = Load();
  EXPECT_EQ(back.schema_version, 7);
  EXPECT_EQ(back.install_id, p.install_id);
  EXPECT_TRUE(back.Prompted());
  EXPECT_TRUE(back.HistoryDeclined());
  ASSERT_TRUE(back.pending_submission);
  EXPECT_EQ(back.pending_submission->email, "dev@acme.io");
  EXPECT_EQ(EncodeSubmission(*back.pending_submission), EncodeSubmission(s));
  EXPECT_EQ(back.onboarding.outcome, "pending");
  text = testutil::ReadFileOrDie(File());
  EXPECT_NE(text.find("  \"onboarding\": {\n    \"completed_at\": \"2026-01-02T03:04:05Z\",\n"
                      "    \"outcome\": \"pending\",\n    \"destination\": \"local\"\n  },"),
            std::string::npos)
      << text;

  Profile q;
  auto id = EnsureInstallID(q);
  ASSERT_TRUE(id);
  EXPECT_EQ(q.install_id, *id);
}

TEST_F(ProfileTest, CreateOnlyNeverReplaces) {
  testutil::WriteFileOrDie(File(), "first");
  auto st = detail::CreateOnly(File(), "second");
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::ErrnoOf(st.error()), EEXIST);
  EXPECT_EQ(testutil::ReadFileOrDie(File()), "first");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(File().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile.json"});
}

// Eight processes that all find no file settle on one id.
TEST_F(ProfileTest, RacingFirstCallsAgree) {
  constexpr int kProcs = 8;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // start together
      auto id = StoredInstallID(true);
      std::string line = (id ? *id : "error: " + id.error().Message()) + "\n";
      (void)::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  ::close(fds[1]);
  std::string all;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  ::close(fds[0]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::set<std::string> ids;
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    ids.insert(all.substr(start, nl - start));
  EXPECT_EQ(lines, static_cast<size_t>(kProcs));
  ASSERT_EQ(ids.size(), 1u) << all;
  auto stored = StoredInstallID(false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *ids.begin());
}

}  // namespace
}  // namespace wispen::onboarding
