#include "lib/packedtext/packed_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace wispen::packedtext {
namespace {

constexpr std::array<std::string_view, 5> kPackedTextSample = {"alpha", "", "b", "gamma\ndelta",
                                                              "\xC2\xB2"};
constexpr auto kPackedSample = Pack<kPackedTextSample>();

// Each text reads back as given, empty ones and bytes beyond ASCII too, by
// index, in a loop, and at compile time.
TEST(PackedTexts, ReadBackEachTextInOrder) {
  static_assert(kPackedSample.size() == 5);
  static_assert(kPackedSample[3] == "gamma\ndelta");
  static_assert(kPackedSample.Contains("b") && !kPackedSample.Contains("beta"));
  for (size_t i = 0; i < kPackedTextSample.size(); ++i) {
    EXPECT_EQ(kPackedSample[i], kPackedTextSample[i]) << i;
  }
  std::vector<std::string> seen;
  for (std::string_view t : kPackedSample) seen.emplace_back(t);
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "", "b", "gamma\ndelta", "\xC2\xB2"}));
  EXPECT_TRUE(kPackedSample.Contains(""));
  EXPECT_FALSE(kPackedSample.Contains("alph"));
  constexpr std::array<std::string_view, 0> none{};
  constexpr Texts<0, 0> empty(none);
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_FALSE(empty.Contains(""));
}

}  // namespace
}  // namespace wispen::packedtext
