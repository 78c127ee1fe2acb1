#include "lib/compress/gzip.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace wispen::compress
