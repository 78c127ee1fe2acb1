#include "lib/lazylib/lazylib.h"

#include <dlfcn.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utext.h>
#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace wispen::lazylib {
namespace {

// A round trip through the forwarded zlib functions, with a dictionary, a
// reset and a copy of the primed stream on the way, gives the input back.
TEST(LazyLib, ZlibRoundTrip) {
  ASSERT_TRUE(LoadZlib());
  const std::string input(5000, 'w');
  const std::string dict = "wwww";
  z_stream primed{};
  ASSERT_EQ(deflateInit2(&primed, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(deflateReset(&primed), Z_OK);
  ASSERT_EQ(deflateSetDictionary(&primed, reinterpret_cast<const Bytef*>(dict.data()), 4), Z_OK);
  z_stream d{};
  ASSERT_EQ(deflateCopy(&d, &primed), Z_OK);
  ASSERT_EQ(deflateEnd(&primed), Z_OK);
  std::string packed(deflateBound(&d, input.size()), '\0');
  d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  d.avail_in = static_cast<uInt>(input.size());
  d.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  packed.resize(d.total_out);
  ASSERT_EQ(deflateEnd(&d), Z_OK);

  z_stream i{};
  ASSERT_EQ(inflateInit(&i), Z_OK);
  std::string out(input.size(), '\0');
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(inflate(&i, Z_FINISH), Z_NEED_DICT);
  ASSERT_EQ(inflateSetDictionary(&i, reinterpret_cast<const Bytef*>(dict.data()), 4), Z_OK);
  ASSERT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
  ASSERT_EQ(inflateEnd(&i), Z_OK);
  EXPECT_EQ(out, input);

  z_stream raw{};
  ASSERT_EQ(inflateInit2(&raw, -15), Z_OK);
  EXPECT_EQ(inflateEnd(&raw), Z_OK);
}

// Each forwarded ICU function answers as ICU does.
TEST(LazyLib, IcuAnswers) {
  ASSERT_TRUE(LoadIcu());
  EXPECT_EQ(u_charType('A'), U_UPPERCASE_LETTER);
  EXPECT_EQ(u_foldCase(0x212A, U_FOLD_CASE_DEFAULT), 'k');  // KELVIN SIGN
  EXPECT_EQ(u_tolower(0x0130), 'i');
  EXPECT_EQ(u_getIntPropertyValue(0x4E00, UCHAR_EAST_ASIAN_WIDTH), U_EA_WIDE);
  EXPECT_TRUE(u_hasBinaryProperty(0x0301, UCHAR_DIACRITIC));
  EXPECT_TRUE(u_isUWhiteSpace(0x3000));
  const int32_t greek = u_getPropertyValueEnum(UCHAR_SCRIPT, "Greek");
  ASSERT_GE(greek, 0);
  EXPECT_STREQ(u_getPropertyValueName(UCHAR_SCRIPT, greek, U_LONG_PROPERTY_NAME), "Greek");

  UErrorCode ec = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  uset_applyIntPropertyValue(set, UCHAR_SCRIPT, greek, &ec);
  ASSERT_TRUE(U_SUCCESS(ec));
  ASSERT_GT(uset_getRangeCount(set), 0);
  UChar32 start = 0, end = 0;
  uset_getItem(set, 0, &start, &end, nullptr, 0, &ec);
  EXPECT_TRUE(U_SUCCESS(ec));
  EXPECT_LE(start, end);
  uset_close(set);

  // Grapheme clusters of "e" + combining acute, "x": two.
  const std::string text = "e\xCC\x81x";
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &ec);
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &ec);
  ubrk_setUText(bi, ut, &ec);
  ASSERT_TRUE(U_SUCCESS(ec));
  int clusters = 0;
  for (int32_t at = ubrk_first(bi); ubrk_next(bi) != UBRK_DONE;) {
    (void)at;
    ++clusters;
  }
  EXPECT_EQ(clusters, 2);
  ubrk_close(bi);
  utext_close(ut);
}

TEST(LazyLib, MissingLibraryIsReported) {
  Library lib("libwispen-does-not-exist.so.9");
  EXPECT_FALSE(lib.ok());
  EXPECT_NE(lib.error().find("libwispen-does-not-exist.so.9"), std::string::npos);
  void (*f)() = nullptr;
  lib.Bind("anything", f);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
}  // namespace wispen::lazylib
