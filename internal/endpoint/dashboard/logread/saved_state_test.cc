// Tests of the state files kept beside the log: a body loaded into memory
// a reader gives back as it goes is the body saved, trusted exactly when
// the whole file is, and its pages read past go back to the system.
#include "internal/endpoint/dashboard/logread/saved_state.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard::logread {
namespace {

class SavedStateTest : public testutil::TempHomeTest {
 public:
  fs::path Log() const { return TempDir() / "runtime.jsonl"; }
};

// Texts of `n` values of about a kilobyte each, every one different.
std::vector<std::string> Texts(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(std::to_string(i) + std::string(1000 + i % 37, static_cast<char>('a' + i % 26)));
  return out;
}

std::string BodyOf(const std::vector<std::string>& texts) {
  StateWriter w;
  w.U(texts.size());
  for (const std::string& t : texts) w.S(t);
  return std::move(w.bytes());
}

// How many of the pages that hold [from, from + n) are resident.
size_t ResidentPages(const char* from, size_t n) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(from);
  const uintptr_t start = at / page * page;
  const size_t pages = (at + n - start + page - 1) / page;
  std::vector<unsigned char> in(pages);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), pages * page, in.data()), 0);
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return resident;
}

TEST_F(SavedStateTest, BodyLoadsAsTheTextDoesAndIsTrustedAlike) {
  fs::create_directories(TempDir());
  const std::string body = BodyOf(Texts(3500));
  ASSERT_GT(body.size(), 3u << 20);
  const fs::path state = ViewStatePath(Log(), "list", "key");
  struct Case {
    const char* name;
    std::function<void()> make;
    uint64_t version;  // the version asked for (3 is the one saved)
    bool trusted, newer;
  } cases[] = {
      {"as saved", [] {}, 3, true, false},
      {"an earlier version asked for", [] {}, 2, false, true},
      {"a later version asked for", [] {}, 4, false, false},
      {"a byte of the body changed",
       [&] {
         std::string s = testutil::ReadFileOrDie(state);
         s[s.size() / 2] ^= 1;
         testutil::WriteFileOrDie(state, s);
         ::chmod(state.c_str(), 0600);
       },
       3, false, false},
      {"cut short",
       [&] { ASSERT_EQ(::truncate(state.c_str(), static_cast<off_t>(body.size() / 2)), 0); }, 3,
       false, false},
      {"readable by others", [&] { ::chmod(state.c_str(), 0644); }, 3, false, false},
      {"another user's", [&] { ASSERT_EQ(::chown(state.c_str(), 12345, 12345), 0); }, 3, false,
       false},
      {"a link",
       [&] {
         fs::rename(state, TempDir() / "elsewhere");
         fs::create_symlink(TempDir() / "elsewhere", state);
       },
       3, false, false},
      {"a FIFO",
       [&] {
         fs::remove(state);
         ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
       },
       3, false, false},
      {"empty",
       [&] {
         testutil::WriteFileOrDie(state, "");
         ::chmod(state.c_str(), 0600);
       },
       3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    fs::remove(TempDir() / "elsewhere");
    ASSERT_TRUE(SaveViewState(Log(), "list", "key", 3, body));
    c.make();
    bool newer = !c.newer;
    auto mapped = LoadViewStateBody(Log(), "list", "key", c.version, newer);
    EXPECT_EQ(mapped.has_value(), c.trusted);
    EXPECT_EQ(newer, c.newer);
    newer = !c.newer;
    auto text = LoadViewState(Log(), "list", "key", c.version, newer);
    EXPECT_EQ(text.has_value(), c.trusted);
    EXPECT_EQ(newer, c.newer);
    if (mapped && text) {
      EXPECT_TRUE(mapped->bytes() == body);
      EXPECT_TRUE(*text == body);
    }
  }
}

TEST(StateBodyTest, ReaderGivesBackThePagesItReadPast) {
  const std::vector<std::string> texts = Texts(4500);
  const std::string bytes = BodyOf(texts);
  auto body = StateBody::Of(bytes);
  ASSERT_TRUE(body);
  const char* start = body->bytes().data();
  const size_t two_mib = size_t{2} << 20;
  EXPECT_EQ(ResidentPages(start, two_mib),
            ResidentPages(start, 1) * (two_mib / ::sysconf(_SC_PAGESIZE)));
  StateReader r(*body);
  ASSERT_EQ(r.Count(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    r.GiveBackRead();
    ASSERT_EQ(r.S(), texts[i]) << i;
  }
  EXPECT_TRUE(r.Done());
  // More than 3 MiB were read past in steps of 1 MiB: the first 2 MiB are
  // back with the system; what a reader still stands on is not.
  ASSERT_GT(bytes.size(), 4u << 20);
  EXPECT_EQ(ResidentPages(start, two_mib), 0u);
  EXPECT_GT(ResidentPages(start + bytes.size() - 4096, 4096), 0u);
  // A body moved keeps its bytes; a reader of no body gives nothing back.
  StateBody moved = std::move(*body);
  EXPECT_EQ(moved.bytes().size(), bytes.size());
  EXPECT_EQ(moved.bytes().substr(bytes.size() - 100),
            std::string_view(bytes).substr(bytes.size() - 100));
  StateReader plain(bytes);
  plain.GiveBackRead();
  EXPECT_EQ(plain.Count(), texts.size());
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::logread
