#include "lib/crypto/jwt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::crypto {
namespace {

namespace fs = std::filesystem;

TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string_view raw, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    auto back = Base64Decode(c.std);
    ASSERT_TRUE(back.has_value()) << c.std;
    EXPECT_EQ(*back, c.raw);
  }
  auto wrapped = Base64Decode("Zm9v\nYmFy\r\n");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobar");
  struct Bad {
    std::string_view text, message;
  };
  const Bad bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"-__-", "illegal base64 data at input byte 0"},
      {"Zm9vYmFyYm!6", "illegal base64 data at input byte 10"},
      {"Zm9vYmFyYmF6Zg==Zm9v", "illegal base64 data at input byte 16"},
      {"Zm9vYmFyYmF6Z", "illegal base64 data at input byte 13"},
  };
  for (const Bad& b : bad) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
  }
  // Every byte value, every remainder of a group, with and without breaks.
  std::string raw;
  for (int i = 0; i < 300; ++i) {
    raw += static_cast<char>((i * 37) & 255);
    std::string text = Base64Encode(raw);
    ASSERT_EQ(text.size(), (raw.size() + 2) / 3 * 4);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, raw);
    text.insert(text.size() / 2, "\n");
    back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, raw);
  }
}

int RunShell(const std::string& line) {
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Keys made by the openssl tool, and its own signatures as the oracle.
class Rs256Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path().string();
    ASSERT_EQ(RunShell("cd '" + d +
                       "' && openssl genrsa -out k8.pem 1024 2>/dev/null"
                       " && openssl rsa -in k8.pem -traditional -out k1.pem 2>/dev/null"
                       " && openssl rsa -in k8.pem -pubout -out pub.pem 2>/dev/null"
                       " && openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null"
                       " | openssl pkcs8 -topk8 -nocrypt -out ec.pem"),
              0);
  }
  fs::path Path(const char* name) const { return dir_.path() / name; }
  std::string Read(const char* name) const { return testutil::ReadFileOrDie(Path(name)); }

  testutil::TempDirectory dir_;
};

TEST_F(Rs256Test, SignsLikeOpenSslForBothKeyForms) {
  const std::string data = "eyJhbGciOiJSUzI1NiJ9.payload";
  testutil::WriteFileOrDie(Path("data"), data);
  ASSERT_EQ(RunShell("openssl dgst -sha256 -sign '" + Path("k8.pem").string() + "' -out '" +
                     Path("want").string() + "' '" + Path("data").string() + "'"),
            0);
  const std::string want = Read("want");
  for (const char* key : {"k8.pem", "k1.pem"}) {
    auto sig = SignRS256(Read(key), data);
    ASSERT_TRUE(sig.has_value()) << key << ": " << sig.error().Message();
    EXPECT_EQ(*sig, want) << key;
  }
}

TEST_F(Rs256Test, JwtVerifiesWithThePublicKey) {
  const std::string claims = R"({"iss":"a@b","exp":2})";
  auto jwt = SignJwtRS256(Read("k1.pem"), claims);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().Message();
  size_t first = jwt->find('.');
  size_t second = jwt->rfind('.');
  ASSERT_NE(first, second);
  EXPECT_EQ(jwt->substr(0, first), Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})"));
  EXPECT_EQ(jwt->substr(first + 1, second - first - 1), Base64URLEncode(claims));
  std::string sig_b64 = jwt->substr(second + 1);
  for (char& c : sig_b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (sig_b64.size() % 4 != 0) sig_b64 += '=';
  auto sig = Base64Decode(sig_b64);
  ASSERT_TRUE(sig.has_value());
  testutil::WriteFileOrDie(Path("input"), jwt->substr(0, second));
  testutil::WriteFileOrDie(Path("sig"), *sig);
  EXPECT_EQ(
      RunShell("openssl dgst -sha256 -verify '" + Path("pub.pem").string() + "' -signature '" +
               Path("sig").string() + "' '" + Path("input").string() + "' >/dev/null"),
      0);
}

TEST_F(Rs256Test, RefusesKeysThatAreNotUsable) {
  struct Case {
    std::string pem;
    const errors::Sentinel* want;
  };
  const Case cases[] = {
      {"not a key", &ErrKeyNotPEM},
      {"-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n", &ErrKeyNotPEM},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &ErrKeyUnparsable},
      {Read("ec.pem"), &ErrKeyNotRSA},
  };
  for (const Case& c : cases) {
    auto sig = SignRS256(c.pem, "x");
    ASSERT_FALSE(sig.has_value()) << c.pem;
    EXPECT_TRUE(errors::Is(sig.error(), *c.want)) << sig.error().Message();
    EXPECT_FALSE(SignJwtRS256(c.pem, "{}").has_value());
  }
}

}  // namespace
}  // namespace wispen::crypto
