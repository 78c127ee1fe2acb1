#include "lib/compress/gzip_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/compress/gzip.h"

namespace wispen::compress {
namespace {

TEST(GzipWriterTest, PiecesMakeOneMemberOfTheWholeInput) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
    big += "{\"line\":" + std::to_string(i) + "}\n";
  struct Case {
    std::string input;
    size_t piece;
    bool drain;  // the caller empties the output between pieces
  };
  const std::vector<Case> cases = {
      {"", 1, false},       {"a", 1, false},      {"hello, world\n", 3, true},
      {big, 1 << 20, true}, {big, 777777, false},
  };
  for (const Case& c : cases) {
    std::string out, all;
    GzipWriter w(out);
    for (size_t at = 0; at < c.input.size(); at += c.piece) {
      ASSERT_TRUE(w.Write(std::string_view(c.input).substr(at, c.piece)).has_value());
      if (c.drain) all += out, out.clear();
    }
    ASSERT_TRUE(w.Finish().has_value());
    all += out;
    auto back = Gunzip(all, c.input.size() + 1);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.input);
    // One member: its trailer counts the whole input.
    ASSERT_GE(all.size(), 18u);
    uint32_t isize = 0;
    for (int i = 0; i < 4; ++i)
      isize |= uint32_t(static_cast<unsigned char>(all[all.size() - 4 + i])) << (8 * i);
    EXPECT_EQ(isize, static_cast<uint32_t>(c.input.size()));
    if (c.input.size() > 1000) {
      EXPECT_LT(all.size(), c.input.size() / 4);
    }
  }
}

TEST(GzipWriterTest, RefusesBadLevelsAndUseAfterFinish) {
  std::string out;
  GzipWriter bad(out, 12);
  auto st = bad.Write("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "gzip: compression level 12 is not -1..9");
  GzipWriter w(out, 9);
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_FALSE(w.Write("x").has_value());
  EXPECT_FALSE(w.Finish().has_value());
}

}  // namespace
}  // namespace wispen::compress
