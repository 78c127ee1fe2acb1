#include "lib/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/crypto/crypto_detail.h"

namespace wispen::crypto {
namespace {

// Expected values computed independently with Python's hashlib, hmac and uuid.
TEST(Crypto, DigestsMatchKnownValues) {
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(Hex(HmacSha256(std::string(100, 'k'), "data")),
            "09380ee4b802da2363bc96e8e0d133ba275458ea8ddbc564f986fc12b31f8cb1");
}

TEST(Crypto, HasherInPiecesEqualsOneShot) {
  Hasher h(Hasher::Algorithm::kSha256);
  h.Update("a");
  h.Update("");
  h.Update("bc");
  std::string d = h.Final();
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(d.data()), d.size()), Sha256Hex("abc"));
}

// Short inputs are hashed without OpenSSL: every length around the block and
// padding edges, and past the switch to OpenSSL, agrees with the OpenSSL
// hasher.
TEST(Crypto, Sha1OfEveryShortLengthAgreesWithTheHasher) {
  std::string data;
  for (size_t n = 0; n <= 300; ++n) {
    Hasher h(Hasher::Algorithm::kSha1);
    h.Update(data);
    std::string want = h.Final();
    for (const Sha1Digest& got :
         {Sha1(data), detail::ShortSha1(data, true), detail::ShortSha1(data, false)}) {
      ASSERT_EQ(std::string(got.begin(), got.end()), want) << "length " << n;
    }
    data.push_back(static_cast<char>((n * 151 + 7) & 0xFF));
  }
  EXPECT_EQ(Hex(Sha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

TEST(Crypto, Sha256OfEveryShortLengthAgreesWithTheHasher) {
  std::string data;
  for (size_t n = 0; n <= 300; ++n) {
    Hasher h(Hasher::Algorithm::kSha256);
    h.Update(data);
    std::string want = h.Final();
    for (const Sha256Digest& got :
         {Sha256(data), detail::ShortSha256(data, true), detail::ShortSha256(data, false)}) {
      ASSERT_EQ(std::string(got.begin(), got.end()), want) << "length " << n;
    }
    data.push_back(static_cast<char>((n * 151 + 7) & 0xFF));
  }
  EXPECT_EQ(Sha256Hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(Crypto, Uuid5MatchesKnownValues) {
  auto dns = ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  auto url = ParseUuid("6BA7B811-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(dns && url);
  EXPECT_EQ(FormatUuid(Uuid5(*dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(FormatUuid(Uuid5(*url, "")), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
}

TEST(Crypto, ParseUuidRejectsMalformed) {
  for (const char* bad :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_FALSE(ParseUuid(bad).has_value()) << bad;
  }
}

TEST(Crypto, RandomBytes) {
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(16);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ConstantTimeEqualTest, LengthAndBytesBothCount) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
               {"", "a", false}, {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace wispen::crypto
