#include "lib/unzstd/unzstd.h"

#include <zstd.h>

#include <string>

#include "gtest/gtest.h"

namespace wispen::unzstd {
namespace {

std::string Frame(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

TEST(UnzstdTest, FramesLimitsAndBrokenStreams) {
  const std::string body = R"({"version":"1"})";
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    std::string want;  // the bytes, or "error: MESSAGE"
  } cases[] = {
      {"one frame", Frame(body), 1024, body},
      {"two frames", Frame(body) + Frame(body), 1024, body + body},
      {"exactly at the limit", Frame(body), body.size(), body},
      {"one byte over", Frame(body), body.size() - 1, "error: zstd: the output exceeds its limit"},
      {"not zstd", body, 1024, "error: zstd: Unknown frame descriptor"},
      {"cut short", Frame(body).substr(0, 8), 1024,
       "error: zstd: unexpected end of the compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decompress(c.data, c.limit);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UnzstdTest, AFrameThatInflatesPastTheLimitIsStoppedEarly) {
  // 64 MiB of one byte compresses to a few KiB; the read stops near the
  // limit instead of producing it all.
  const std::string big(64 << 20, 'a');
  auto got = Decompress(Frame(big), 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrOutputLimit));
}

}  // namespace
}  // namespace wispen::unzstd
