#include "internal/atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::atomicfile {
namespace {

class AtomicFileTest : public testutil::TempHomeTest {
 protected:
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(TempDir())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  uint32_t Mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithMode) {
  auto target = TempDir() / "state.json";
  ASSERT_TRUE(Write(target, "one", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "one");
  EXPECT_EQ(Mode(target), 0600u);
  ASSERT_TRUE(Write(target, "two", 0644));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "two");
  EXPECT_EQ(Mode(target), 0644u);
  ASSERT_TRUE(Write(target, "", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, MissingFolderFailsUnchanged) {
  auto st = Write(TempDir() / "nosuch" / "state.json", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), sys::ErrNotExist));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AtomicFileTest, FailedRenameLeavesNoTemporaryFile) {
  // A directory in the target's place cannot be replaced by a file.
  auto target = TempDir() / "taken";
  ASSERT_TRUE(sys::MkdirAll(target / "child"));
  auto st = Write(target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::ErrnoOf(st.error()), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
}

TEST_F(AtomicFileTest, StreamedReplacementPiecesAndFailures) {
  auto target = TempDir() / "state.json";
  ASSERT_TRUE(Write(target, "old", 0600));
  // Pieces small and larger than the buffer arrive in order.
  std::string want;
  ASSERT_TRUE(WriteStreamed(target, 0600, [&](const Put& put) -> Status {
    for (size_t n : {1u, 5u, 300000u, 7u, 700000u, 0u, 3u}) {
      const std::string piece(n, static_cast<char>('a' + want.size() % 26));
      want += piece;
      if (auto s = put(piece); !s) return s;
    }
    return {};
  }));
  EXPECT_EQ(testutil::ReadFileOrDie(target), want);
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});

  // A failing producer leaves the old file and no temporary file.
  auto st = WriteStreamed(target, 0600, [](const Put& put) -> Status {
    (void)put(std::string(600000, 'x'));
    return errors::New("encode failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode failed");
  EXPECT_EQ(testutil::ReadFileOrDie(target), want);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});

  // A missing folder fails unchanged, before anything is produced.
  bool produced = false;
  auto missing = WriteStreamed(TempDir() / "missing" / "x", 0600, [&](const Put& put) {
    produced = true;
    return put("x");
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  EXPECT_FALSE(produced);
}

TEST_F(AtomicFileTest, ReadersSeeOldOrNewNeverAMix) {
  auto target = TempDir() / "cursor.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_TRUE(Write(target, a, 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = sys::ReadFile(target);
      if (!got || (*got != a && *got != b)) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Write(target, i % 2 ? a : b, 0600));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cursor.json"});
}

}  // namespace
}  // namespace wispen::atomicfile
