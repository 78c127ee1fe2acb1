#include "runtimes/harness2/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::harness2session {
namespace {

namespace fs = std::filesystem;

const std::string kCodex = "{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n";
const std::string kOpenCode = "{\"type\":\"step_start\",\"sessionID\":\"s1\",\"timestamp\":1}\n";

class Harness2StoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("HARNESS2_RUNS_DIR", std::nullopt);
    runs_ = TempDir() / "runs";
    fs::create_directories(runs_);
  }
  void Put(const std::string& rel, const std::string& body, int64_t mtime_s = 1700000000) {
    const fs::path p = runs_ / rel;
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::vector<std::string> Listed(const std::vector<std::string>& roots) {
    auto store = NewStore(roots);
    EXPECT_TRUE(store);
    std::vector<std::string> out;
    for (const auto& r : store->List().first) out.push_back(r.Rel + " " + r.Format);
    return out;
  }
  fs::path runs_;
};

TEST_F(Harness2StoreTest, ClassifyFirstLine) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"type":"message"})", ""},
      {R"({"type":"text","sessionID":"s"})", "opencode_run"},
      {R"({"type":"text"})", ""},
      {R"({"type":"error"})", "codex_exec"},
      {R"({"type":"error","sessionID":null})", "opencode_run"},
      {R"( {"type":"item.completed"} )", "codex_exec"},
      {R"({"type":3})", ""},
      {R"({"type":)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::classifyFirstLine(c.line), c.want);
  }
}

TEST_F(Harness2StoreTest, RunContextFromPathAndMarkers) {
  Put("other/.adapt_complete", R"({"run_id":"r7","harness":"fp1"})");
  Put("lab/results/x/r42/t/.adapt_complete", R"({"run_id":"ignored","harness":"fp2"})");
  Put("wb/web/.adapt_complete", R"({"harness":"too-far-up"})");
  Put(".adapt_complete", R"({"run_id":"root"})");
  struct Case {
    const char* rel;
    RunContext want;
  };
  const Case cases[] = {
      {"jb/suite/task7/model_traj/final/out_attempt3_x.jsonl",
       {"jb", "", "suite/task7", "final", "", "", 3, ""}},
      {"jb/model_traj/final/out_attempt3_x.jsonl", {"jb", "", "", "", "", "", 3, ""}},
      {"jb/a/b/model_traj/t.jsonl", {"jb", "", "a/b", "", "", "", 0, ""}},
      {"wb/office/run1/agent/oc-output.txt", {"wb", "office", "", "", "", "run1", 0, ""}},
      {"wb/web/t1/x/y/agent/oc-output.txt", {"wb", "web", "", "", "", "y", 0, ""}},
      {"lab/results/x/r42/t/trace.jsonl", {"lab", "", "", "", "r42", "", 0, "fp2"}},
      {"other/trace.jsonl", {"", "", "", "", "r7", "", 0, "fp1"}},
      {"trace.jsonl", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(detail::runContext(runs_.string(), (runs_ / c.rel).string(), c.rel), c.want);
  }
}

TEST_F(Harness2StoreTest, ListingFindsTrajectoriesOnly) {
  Put("jb/s/t/model_traj/final/a_attempt1_.jsonl", kCodex, 1700000002);
  Put("wb/office/run1/agent/oc-output.txt", kOpenCode, 1700000001);
  // The first line is an array and passed over; the second decides.
  Put("mixed.jsonl", "[1]\n\n{\"type\":\"turn.started\"}\n", 1700000003);
  Put("message.jsonl", "{\"type\":\"message\"}\n" + kCodex);
  Put("empty.jsonl", "");
  Put("notes.txt", kCodex);
  Put("node_modules/x/t.jsonl", kCodex);
  // Folders are entered up to 11 separators deep ("a/.../l"), not at 12.
  Put("a/b/c/d/e/f/g/h/i/j/k/l/t.jsonl", kCodex, 1700000004);
  Put("a/b/c/d/e/f/g/h/i/j/k/l/m/t.jsonl", kCodex, 1700000005);
  ASSERT_EQ(::mkfifo((runs_ / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(runs_ / "mixed.jsonl", runs_ / "link.jsonl");
  {
    // A sparse file past the size limit is never opened for sniffing.
    int fd = ::open((runs_ / "huge.jsonl").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, kCodex.data(), kCodex.size(), 0), static_cast<ssize_t>(kCodex.size()));
    ASSERT_EQ(::ftruncate(fd, kMaxTrajectoryBytes + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(Listed({runs_.string()}),
            (std::vector<std::string>{"wb/office/run1/agent/oc-output.txt opencode_run",
                                      "jb/s/t/model_traj/final/a_attempt1_.jsonl codex_exec",
                                      "mixed.jsonl codex_exec",
                                      "a/b/c/d/e/f/g/h/i/j/k/l/t.jsonl codex_exec"}));
}

TEST_F(Harness2StoreTest, RootsAndTheirProblems) {
  Put("one/t.jsonl", kCodex);
  Put("plain-file", "x");
  SetEnv("HOME", Home().string());
  auto store = NewStore({runs_.string() + "/", "  ", runs_.string(), (runs_ / "one").string(),
                         (runs_ / "missing").string(), (runs_ / "plain-file").string()});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Roots.size(), 4u);
  auto [refs, err] = store->List();
  // Reachable from two roots, listed once under the first.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].Rel, "one/t.jsonl");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "Harness² runs directory " + (runs_ / "plain-file").string() + " is not a directory");
  EXPECT_TRUE(store->Exists());

  // Defaults, the environment, "~" and relative entries.
  auto defaults = NewStore({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Roots, std::vector<std::string>{(Home() / "harness2" / "runs").string()});
  SetEnv("HARNESS2_RUNS_DIR", " ~/r ");
  EXPECT_EQ(DefaultRunsDirs(), std::vector<std::string>{(Home() / "r").string()});
  SetEnv("HOME", "");
  SetEnv("HARNESS2_RUNS_DIR", std::nullopt);
  EXPECT_TRUE(DefaultRunsDirs().empty());
  EXPECT_EQ(detail::expandHome("~/x"), "~/x");
  auto relative = NewStore({"rel/../rel2"});
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Roots, std::vector<std::string>{(fs::current_path() / "rel2").string()});
  auto none = NewStore({(runs_ / "missing").string()});
  EXPECT_FALSE(none->Exists());
  EXPECT_FALSE(none->List().second);
}

TEST_F(Harness2StoreTest, ScanNumbersLinesAndCountsProblems) {
  const std::string big(kMaxLineBytes + 1, 'x');
  Put("t.jsonl", kCodex + "\n" + "{\"type\":\"turn.started\"}\r\n" + "not json\n" + "null\n" + big +
                     "\n" + "{\"type\":\"turn.completed\"}\n" + "{\"type\":\"tur");
  auto store = NewStore({runs_.string()});
  ASSERT_TRUE(store);
  auto refs = store->List().first;
  ASSERT_EQ(refs.size(), 1u);
  std::vector<int64_t> numbers;
  ReadStats stats;
  ASSERT_TRUE(store->Scan(
      refs[0],
      [&](Line&& l) {
        numbers.push_back(l.Number);
        return true;
      },
      &stats));
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 7}));
  EXPECT_EQ(stats.LinesRead, 7);
  EXPECT_EQ(stats.Malformed, 3);
  EXPECT_TRUE(stats.Partial);

  // Something that is no longer a regular file is refused.
  fs::remove(runs_ / "t.jsonl");
  ASSERT_EQ(::mkfifo((runs_ / "t.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(store->Scan(
      refs[0], [](Line&&) { return true; }, &stats));
}

}  // namespace
}  // namespace wispen::harness2session
