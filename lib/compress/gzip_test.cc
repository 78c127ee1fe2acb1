#include "lib/compress/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wispen::compress {
namespace {

TEST(Gzip, RoundTripsAcrossSizesAndLevels) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  const std::string cases[] = {"", "x", std::string(70000, 'z'), big};
  for (const auto& text : cases) {
    for (int level : {-1, 0, 1, 9}) {
      auto packed = Gzip(text, level);
      ASSERT_TRUE(packed) << packed.error().Message();
      ASSERT_GE(packed->size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
      auto back = Gunzip(*packed, text.size() + 1);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(Gzip, AppendKeepsWhatWasThereAndMembersConcatenate) {
  std::string out = "prefix";
  ASSERT_TRUE(GzipAppend("one ", out));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  std::string body = out.substr(6);
  ASSERT_TRUE(GzipAppend("two", body));
  auto back = Gunzip(body, 100);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "one two");
}

TEST(Gzip, RefusesBadInput) {
  EXPECT_EQ(Gzip("x", 10).error().Message(), "gzip: compression level 10 is not -1..9");
  auto packed = Gzip(std::string(1000, 'q'));
  ASSERT_TRUE(packed);
  EXPECT_EQ(Gunzip(*packed, 999).error().Message(), "gzip: output exceeds 999 bytes");
  EXPECT_EQ(Gunzip(packed->substr(0, packed->size() - 4), 5000).error().Message(),
            "gzip: unexpected end of data");
  EXPECT_FALSE(Gunzip("not gzip at all", 100));
  EXPECT_FALSE(Gunzip(*packed + "junk", 5000));
  EXPECT_EQ(Gunzip("", 10).error().Message(), "gzip: no data");
}

// A member that inflates to 64 MiB holds no more than its limit and one
// piece of output before it is refused, and the room check is asked before
// every step of growth, so a caller's budget refuses it earlier still.
TEST(Gzip, InflatesWithinTheLimitAndTheRoomGranted) {
  auto bomb = Gzip(std::string(64 << 20, '\0'));
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->size(), 100000u);
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kPiece = 64 * 1024;
  struct Case {
    const char* name;
    size_t room;  // what the room check grants at most
    const errors::Sentinel* error;
  } cases[] = {
      {"over the limit", SIZE_MAX, &ErrOutputLimit},
      {"over the room", 256 * 1024, &ErrNoRoom},
  };
  for (const auto& c : cases) {
    std::vector<size_t> granted;
    size_t most_asked = 0;
    auto got = Gunzip(*bomb, kLimit, [&](size_t n) {
      most_asked = std::max(most_asked, n);
      if (n > c.room) return false;
      granted.push_back(n);
      return true;
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), *c.error)) << c.name << ": " << got.error().Message();
    ASSERT_FALSE(granted.empty()) << c.name;
    // The buffer only grows, and never past the limit and one piece.
    EXPECT_TRUE(std::is_sorted(granted.begin(), granted.end())) << c.name;
    EXPECT_LE(most_asked, kLimit + kPiece) << c.name;
  }
  EXPECT_EQ(Gunzip(*bomb, kLimit).error().Message(), "gzip: output exceeds 1048576 bytes");
  // What fits is inflated whole, whatever the room check was asked.
  auto small = Gzip(std::string(300000, 'k'));
  ASSERT_TRUE(small);
  size_t most = 0;
  auto back = Gunzip(*small, kLimit, [&](size_t n) {
    most = std::max(most, n);
    return true;
  });
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, std::string(300000, 'k'));
  EXPECT_GE(most, 300000u);
  EXPECT_LE(most, kLimit + kPiece);
}

}  // namespace
}  // namespace wispen::compress
