#include "runtimes/prime/store/store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::primesession {
namespace {

namespace fs = std::filesystem;

class PrimeStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
    sessions_ = TempDir() / "prime" / "sessions";
    artifacts_ = TempDir() / "prime" / "session-artifacts";
  }
  void Write(const fs::path& p, const std::string& body, int64_t mtime_s = 1000) {
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  Store Make() {
    auto s = NewStore(sessions_.string(), artifacts_.string());
    EXPECT_TRUE(s);
    return *s;
  }
  fs::path sessions_, artifacts_;
};

TEST_F(PrimeStoreTest, Roots) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, Home().string() + "/.prime/agent/sessions"},
      {"   ", Home().string() + "/.prime/agent/sessions"},
      {" ~/x ", Home().string() + "/x/sessions"},
      {"rel/p", "rel/p/sessions"},
  };
  for (const auto& c : cases) {
    SetEnv("PRIME_AGENT_CODING_AGENT_DIR", c.env);
    auto s = NewStore("  ", "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SessionsDir, c.want);
  }
  SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
  EXPECT_EQ(NewStore("", "")->ArtifactsDir, Home().string() + "/.prime/agent/session-artifacts");
  EXPECT_EQ(NewStore(" /x ", "/y")->SessionsDir, " /x ");
  SetEnv("HOME", "");
  auto blank = NewStore("", "/y");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "home directory is empty");
  SetEnv("PRIME_AGENT_CODING_AGENT_DIR", "~/x");
  auto tilde = NewStore("", "/y");
  ASSERT_FALSE(tilde);
  EXPECT_EQ(tilde.error().Message(), R"(home directory is required to resolve "~/x")");
}

TEST_F(PrimeStoreTest, ListingTable) {
  EXPECT_FALSE(Make().Exists());
  EXPECT_TRUE(Make().List()->empty());
  Write(sessions_ / "a" / "one.JSONL", "\n  \n" R"({"type":" Session ","id":" hid ","cwd":"/w"})" "\n", 3000);
  Write(sessions_ / "b" / "two.jsonl", R"({"type":"message","id":"x"})" "\n", 2000);
  Write(sessions_ / "c.jsonl", R"({"type":"session","id":7})", 2000);
  Write(artifacts_ / "art.jsonl", "", 2500);
  Write(sessions_ / "skip.json", "", 100);
  fs::create_directories(sessions_ / "dir.jsonl");
  fs::create_symlink(sessions_ / "c.jsonl", sessions_ / "link.jsonl");
  ASSERT_EQ(::mkfifo((sessions_ / "fifo.jsonl").c_str(), 0600), 0);
  auto refs = Make().List();
  ASSERT_TRUE(refs);
  std::vector<std::string> got;
  for (const auto& r : *refs) got.push_back(r.ID + "|" + r.Kind);
  EXPECT_EQ(got, (std::vector<std::string>{"two|session", "c|session", "art|artifact",
                                           "hid|session"}));
  EXPECT_EQ((*refs)[3].Header->Find("cwd")->text(), "/w");
  EXPECT_FALSE((*refs)[0].Header);
  EXPECT_EQ((*refs)[1].SizeBytes, 25);
  EXPECT_EQ((*refs)[3].ModTimeMS, 3000000);
}

TEST_F(PrimeStoreTest, ListingStopsAtTheCap) {
  fs::create_directories(sessions_);
  // Files that are not taken do not count towards the cap.
  for (int i = 0; i < 10; ++i) Write(sessions_ / ("0-skip-" + std::to_string(i) + ".txt"), "");
  for (size_t i = 0; i < kMaxFilesPerRoot + 5; ++i) {
    const fs::path p = sessions_ / fmt::format("s{:05}.jsonl", i);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto refs = Make().List();
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), kMaxFilesPerRoot);
}

TEST_F(PrimeStoreTest, ReadCountsLines) {
  const fs::path p = sessions_ / "r.jsonl";
  Write(p, std::string("\n") +                        // 1 blank
               "not json\n" +                        // 2 malformed
               "[1]\r\n" +                           // 3 not an object
               R"({"type":"a"})" "\r\n" +            // 4
               std::string(kMaxLineBytes, 'x') + "\n" +  // 5 over-long
               R"({"type":"b"})" "\n" +              // 6
               R"({"type":"c")");
  SessionRef ref;
  ref.Path = p.string();
  ReadStats stats;
  auto entries = Make().Read(ref, &stats);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Line, 4);
  EXPECT_EQ((*entries)[1].Line, 6);
  EXPECT_EQ(stats.Malformed, 3);
  EXPECT_EQ(stats.Lines, 6);
  EXPECT_TRUE(stats.Partial);
}

}  // namespace
}  // namespace wispen::primesession
