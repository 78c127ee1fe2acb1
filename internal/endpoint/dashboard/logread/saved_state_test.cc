// Tests of the state files kept beside the log: a body loaded into memory
// a reader gives back as it goes is the body saved, trusted exactly when
// the whole file is, and its pages read past go back to the system.
#include "internal/endpoint/dashboard/logread/saved_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
      StateReader r(*mapped);
      EXPECT_TRUE(r.Take(body.size()) == body);
      EXPECT_TRUE(r.Done());
      EXPECT_TRUE(*text == body);
    }
  }
}

// A body is read from its file a window at a time as it is decoded, its
// pages given back behind: a large state is never in memory whole.
TEST_F(SavedStateTest, LoadedBodyIsNeverInMemoryWhole) {
  fs::create_directories(TempDir());
  const std::vector<std::string> texts = Texts(12000);
  const std::string body = BodyOf(texts);
  ASSERT_GT(body.size(), 11u << 20);
  ASSERT_TRUE(SaveViewState(Log(), "list", "key", 3, body));
  bool newer = false;
  auto mapped = LoadViewStateBody(Log(), "list", "key", 3, newer);
  ASSERT_TRUE(mapped);
  const char* start = mapped->bytes().data();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t most = ResidentPages(start, body.size());
  StateReader r(*mapped);
  ASSERT_EQ(r.Count(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    r.GiveBackRead();
    ASSERT_EQ(r.S(), texts[i]) << i;
    if (i % 500 == 0) most = std::max(most, ResidentPages(start, body.size()));
  }
  EXPECT_TRUE(r.Done());
  // About a window read ahead and a step not yet given back.
  EXPECT_LE(most * page, size_t{4} << 20);
}

// The body decoded is the body hashed: a file changed after its first
// hashing is not trusted, however it changed, and a read that does not go
// through the state's reader cannot see bytes not yet read.
TEST_F(SavedStateTest, FileChangedBetweenHashingAndDecodingIsNotTrusted) {
  fs::create_directories(TempDir());
  const std::vector<std::string> texts = Texts(3500);
  const std::string body = BodyOf(texts);
  const fs::path state = ViewStatePath(Log(), "list", "key");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool trusted;
  } cases[] = {
      {"left as it is", [] {}, true},
      {"a byte changed in place",
       [&] {
         std::string s = testutil::ReadFileOrDie(state);
         s[s.size() - 10] ^= 1;
         std::ofstream(state, std::ios::in | std::ios::out | std::ios::binary)
             .write(s.data(), s.size());
       },
       false},
      {"rewritten alike in place",
       [&] {
         const std::string s = testutil::ReadFileOrDie(state);
         struct timespec times[2] = {{1, 0}, {1, 0}};
         std::ofstream(state, std::ios::in | std::ios::out | std::ios::binary)
             .write(s.data(), s.size());
         ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), times, 0), 0);
       },
       false},
      {"cut short", [&] { ASSERT_EQ(::truncate(state.c_str(), 1000), 0); }, false},
      {"grown", [&] { std::ofstream(state, std::ios::app | std::ios::binary) << "more"; }, false},
      {"made readable by others", [&] { ::chmod(state.c_str(), 0644); }, false},
      // The file read on is the one hashed, never a state renamed over it;
      // unlinked since, it is not the file it was (its change time moved)
      // and is read again fresh.
      {"replaced", [&] { ASSERT_TRUE(SaveViewState(Log(), "list", "key", 3, BodyOf(Texts(10)))); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    ASSERT_TRUE(SaveViewState(Log(), "list", "key", 3, body));
    stateHashed = [&](const fs::path& p) {
      EXPECT_EQ(p, state);
      c.change();
    };
    bool newer = false;
    auto mapped = LoadViewStateBody(Log(), "list", "key", 3, newer);
    stateHashed = nullptr;
    ASSERT_TRUE(mapped);
    StateReader r(*mapped);
    const size_t n = r.Count();
    bool same = n == texts.size();
    for (size_t i = 0; i < n && r.ok(); ++i) {
      r.GiveBackRead();
      same = same && r.S() == texts[i];
    }
    EXPECT_EQ(r.Done(), c.trusted);
    if (c.trusted) {
      EXPECT_TRUE(same);
    }
  }
  // What a plain reader beneath sees ends where the body read so far ends.
  ASSERT_TRUE(SaveViewState(Log(), "list", "key", 3, body));
  bool newer = false;
  auto mapped = LoadViewStateBody(Log(), "list", "key", 3, newer);
  ASSERT_TRUE(mapped);
  StateReader r(*mapped);
  EXPECT_EQ(r.Count(), texts.size());
  statebytes::Reader& plain = r;
  EXPECT_TRUE(plain.Take(body.size() - 10).empty());
  EXPECT_FALSE(r.ok());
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
