#include "lib/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <vector>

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

// OpenSSL as the oracle of the digests computed here.
std::string OpenSslDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string OpenSslHmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()),
       data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& d) {
  return std::string(d.begin(), d.end());
}

// Hashed in pieces of `piece` bytes.
std::string InPieces(Hasher::Algorithm algorithm, std::string_view data, size_t piece) {
  Hasher h(algorithm);
  for (size_t at = 0; at < data.size(); at += piece) h.Update(data.substr(at, piece));
  return h.Final();
}

// Every length around the block and padding edges, and a few long inputs,
// agree with OpenSSL: one-shot, in pieces, with and without the processor's
// SHA instructions, MD5 and HMAC with keys around the block size.
TEST(Crypto, DigestsOfEveryLengthAgreeWithOpenSsl) {
  std::string data;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1000, 4095, 4096, 4097, 65536 + 13, 1 << 20}) lengths.push_back(n);
  for (size_t n : lengths) {
    while (data.size() < n) data.push_back(static_cast<char>((data.size() * 151 + 7) & 0xFF));
    const std::string_view in(data.data(), n);
    const std::string sha1 = OpenSslDigest(EVP_sha1(), in);
    const std::string sha256 = OpenSslDigest(EVP_sha256(), in);
    ASSERT_EQ(Bytes(Sha1(in)), sha1) << "length " << n;
    ASSERT_EQ(Bytes(detail::ShortSha1(in, false)), sha1) << "length " << n;
    ASSERT_EQ(Bytes(Sha256(in)), sha256) << "length " << n;
    ASSERT_EQ(Bytes(detail::ShortSha256(in, false)), sha256) << "length " << n;
    ASSERT_EQ(Bytes(Md5(in)), OpenSslDigest(EVP_md5(), in)) << "length " << n;
    for (size_t piece : {1, 7, 64, 100}) {
      if (n > 5000 && piece < 64) continue;
      ASSERT_EQ(InPieces(Hasher::Algorithm::kSha1, in, piece), sha1) << n << "/" << piece;
      ASSERT_EQ(InPieces(Hasher::Algorithm::kSha256, in, piece), sha256) << n << "/" << piece;
    }
    const std::string_view key = in.substr(0, std::min<size_t>(n, 130));
    ASSERT_EQ(Bytes(HmacSha256(key, in)), OpenSslHmac(key, in)) << "length " << n;
  }
  EXPECT_EQ(Hex(Sha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
  EXPECT_EQ(Sha256Hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(Hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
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
