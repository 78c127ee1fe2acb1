#include "internal/sessionfs/sessionfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::sessionfs {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kUser = 65534;

// A console user's home with a store, and files outside it.
class SessionFsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    home_ = (TempDir() / "console").string();
    store_ = home_ + "/store";
    outside_ = (TempDir() / "outside").string();
    testutil::WriteFileOrDie(store_ + "/a.jsonl", "line a\n");
    testutil::WriteFileOrDie(store_ + "/sub/b.jsonl", "line b\n");
    testutil::WriteFileOrDie(outside_ + "/secret", "root only\n");
    fs::create_symlink("a.jsonl", store_ + "/in_link");
    fs::create_symlink(home_ + "/store/sub", home_ + "/abs_dir_link");
    fs::create_symlink(outside_ + "/secret", store_ + "/out_link");
    fs::create_symlink("../../outside/secret", store_ + "/up_link");
    fs::create_hard_link(outside_ + "/secret", store_ + "/hard");
    ASSERT_EQ(::mkfifo((store_ + "/fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    if (conf_) conf_->Release();
    TempHomeTest::TearDown();
  }
  // Gives the console user's files to uid 65534; the outside secret (and so
  // its hard link) stays root's.
  bool ChownStore() {
    if (::geteuid() != 0) return false;
    for (auto& p : fs::recursive_directory_iterator(home_)) {
      if (p.path().filename() == "hard") continue;
      if (::lchown(p.path().c_str(), kUser, kUser) != 0) return false;
    }
    return ::lchown(home_.c_str(), kUser, kUser) == 0;
  }
  void ConfineTo(int64_t uid) {
    auto c = Confine(home_, uid);
    ASSERT_TRUE(c) << c.error().Message();
    conf_ = *c;
  }

  std::string home_, store_, outside_;
  std::shared_ptr<Confinement> conf_;
};

// A folder named to select sessions by: blank stays blank, an absolute one
// is cleaned, a relative one is taken from the current directory.
TEST_F(SessionFsTest, CleanFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {" /work/a/../b/ ", "/work/b"},
      {"/", "/"},
      {"proj/./x", detail::Clean(cwd + "/proj/x")},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFolder(c.in), c.want) << c.in;
}

// Regular files the predicate keeps, links and FIFOs left out; past the cap
// the newest are kept, newest first, ties by path.
TEST_F(SessionFsTest, NewestFiles) {
  const std::string root = (TempDir() / "newest").string();
  const auto at = [](int64_t s) {
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1700000000 + s)));
  };
  const struct {
    const char* rel;
    int64_t age;
  } files[] = {
      {"a.jsonl", 3}, {"b.jsonl", 1}, {"sub/c.jsonl", 2}, {"sub/d.jsonl", 2}, {"e.txt", 9}};
  for (const auto& f : files) {
    testutil::WriteFileOrDie(root + "/" + f.rel, "{}\n");
    fs::last_write_time(root + "/" + f.rel, at(f.age));
  }
  fs::create_symlink(root + "/a.jsonl", root + "/link.jsonl");
  ASSERT_EQ(::mkfifo((root + "/fifo.jsonl").c_str(), 0600), 0);
  auto names = [&](size_t max) {
    std::vector<std::string> out;
    for (const FoundFile& f : NewestFiles(root, max, [](const std::string&, std::string_view name) {
           return name.ends_with(".jsonl");
         })) {
      out.push_back(f.path.substr(root.size() + 1) + "@" +
                    std::to_string(f.info.ModTimeUnixMS() / 1000 - 1700000000));
    }
    return out;
  };
  EXPECT_EQ(names(10),
            (std::vector<std::string>{"a.jsonl@3", "b.jsonl@1", "sub/c.jsonl@2", "sub/d.jsonl@2"}));
  EXPECT_EQ(names(3), (std::vector<std::string>{"a.jsonl@3", "sub/c.jsonl@2", "sub/d.jsonl@2"}));
  EXPECT_TRUE(NewestFiles(root + "/missing", 3, [](const std::string&, std::string_view) {
                return true;
              }).empty());
}

// A cursor's key: empty stays empty, nothing is trimmed, a relative path is
// taken from the current directory.
TEST_F(SessionFsTest, AbsoluteClean) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"/work/a/../b/s.jsonl", "/work/b/s.jsonl"},
      {"/work//a/./s.jsonl", "/work/a/s.jsonl"},
      {"proj/./s.jsonl", detail::Clean(cwd + "/proj/s.jsonl")},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteClean(c.in), c.want) << c.in;
}

TEST_F(SessionFsTest, ConfineErrors) {
  auto rel = Confine("  relative/home  ", -1);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(),
            "confine session reads: home \"relative/home\" is not an absolute path");
  auto missing = Confine(home_ + "/nope", -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("confine session reads to " + home_ + "/nope: ", 0),
            0u);
  ConfineTo(-1);
  auto second = Confine(home_, -1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "confine session reads: a confinement is already active");
  conf_->Release();
  conf_.reset();
  ConfineTo(-1);
}

TEST_F(SessionFsTest, ConfinedReadsTable) {
  ASSERT_TRUE(ChownStore()) << "needs root to hand the store to uid 65534";
  ConfineTo(kUser);
  struct Case {
    std::string path;
    std::string content;  // empty: refused or missing
    bool counted;
  };
  const std::vector<Case> cases = {
      {store_ + "/a.jsonl", "line a\n", false},
      {store_ + "/in_link", "line a\n", false},
      {store_ + "/sub/../a.jsonl", "line a\n", false},
      {home_ + "/abs_dir_link/b.jsonl", "line b\n", false},
      {store_ + "/out_link", "", true},
      {store_ + "/up_link", "", true},
      {store_ + "/hard", "", true},  // hard link to root's file: not the user's
      {store_ + "/fifo", "", true},
      {store_ + "/../../outside/secret", "", true},
      {"store/a.jsonl", "", true},
      {store_ + "/missing", "", false},
  };
  for (const auto& c : cases) {
    const int64_t before = conf_->Refused().first;
    auto got = ReadFile(c.path);
    if (c.content.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(errors::Is(got.error(), sys::ErrNotExist)) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content) << c.path;
    }
    EXPECT_EQ(conf_->Refused().first - before, c.counted ? 1 : 0) << c.path;
  }
  auto [count, examples] = conf_->Refused();
  ASSERT_EQ(examples.size(), 6u);
  EXPECT_EQ(examples[2], store_ + "/hard: owned by uid 0, not by the console user (uid 65534)");
  EXPECT_EQ(examples[3], store_ + "/fifo: not a regular file (p---------)");
  EXPECT_EQ(examples[4], store_ + "/../../outside/secret: outside the console user's home");

  auto dir = ReadFile(store_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + store_ + ": is a directory");
  EXPECT_TRUE(errors::Is(OpenOwned(store_).error(), sys::ErrNotExist));
  EXPECT_TRUE(Open(home_));
  EXPECT_EQ(conf_->Refused().first, count);
  EXPECT_TRUE(Confined(store_ + "/x"));
  EXPECT_FALSE(Confined(outside_));
}

TEST_F(SessionFsTest, ListingsAndWalksDropRefusedEntries) {
  ASSERT_TRUE(ChownStore()) << "needs root to hand the store to uid 65534";
  ConfineTo(kUser);
  auto entries = ReadDir(store_);
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "in_link", "sub"}));
  EXPECT_EQ(conf_->Refused().first, 4);  // fifo, hard, out_link, up_link

  std::vector<std::string> seen;
  ASSERT_TRUE(WalkDir(store_, [&](const std::string& path, const DirEntry*, const Error* err) {
    EXPECT_EQ(err, nullptr) << path;
    seen.push_back(path.substr(store_.size()));
    return Status{};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/a.jsonl", "/in_link", "/sub", "/sub/b.jsonl"}));

  int calls = 0;
  EXPECT_TRUE(WalkDir(outside_, [&](const std::string&, const DirEntry* e, const Error* err) {
    ++calls;
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(err, nullptr);
    return Status{};
  }));
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionFsTest, ExamplesStopAtEight) {
  ConfineTo(-1);
  for (int i = 0; i < 9; ++i) (void)Open("relative" + std::to_string(i));
  auto [count, examples] = conf_->Refused();
  EXPECT_EQ(count, 9);
  ASSERT_EQ(examples.size(), 8u);
  EXPECT_EQ(examples[0], "relative0: outside the console user's home");
  EXPECT_EQ(examples[7], "relative7: outside the console user's home");
}

TEST_F(SessionFsTest, UnconfinedIsPlain) {
  EXPECT_FALSE(Confined(store_));
  auto link = ReadFile(store_ + "/out_link");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "root only\n");
  EXPECT_FALSE(ReadFile(store_ + "/fifo"));  // refused, never hangs
  EXPECT_TRUE(errors::Is(OpenOwned(store_).error(), sys::ErrNotExist));
  auto entries = ReadDir(store_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 7u);
  auto info = Stat(store_ + "/in_link");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
}

}  // namespace
}  // namespace wispen::sessionfs
