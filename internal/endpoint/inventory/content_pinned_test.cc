// Pinned outputs of the content redaction: generated texts of every shape the
// key-value pass treats apart (dense and sparse secrets, CRLF, every quoting,
// unterminated quotes and escapes, non-ASCII letters that fold to ASCII ones,
// invalid UTF-8, keys and values without end, very long lines) and the SHA-256
// of what comes back. The digests were recorded with the first, expression
// based key-value pass; the expression is kept below as the reference the
// hand-written pass is compared with on many random texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::endpoint::inventory {
namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  std::string Word(size_t n, std::string_view alphabet) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[Below(alphabet.size())];
    return s;
  }

 private:
  uint64_t state_;
};

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The key-value pass as one expression, as it was first written.
std::string ReferenceKeyValuePass(std::string_view general) {
  static const regex::Regex re = *regex::Regex::Compile(
      R"((?i)("?[a-z0-9_.\-]*(?:token|secret|pass|key|auth|credential|cookie)[a-z0-9_.\-]*"?))"
      R"((\s*[:=]\s*)("(?:\\.|[^"\\])*"|'[^']*'|`[^`]*`|(?:\[REDACTED\]|[^\s,}\]#])+))");
  constexpr std::string_view kMarker = "[REDACTED]";
  return re.ReplaceAllFunc(general, [&](std::string& dst, const regex::Match& m) {
    std::string_view whole(general.data() + m[0], static_cast<size_t>(m[1] - m[0]));
    std::string_view key(general.data() + m[2], static_cast<size_t>(m[3] - m[2]));
    std::string_view sep(general.data() + m[4], static_cast<size_t>(m[5] - m[4]));
    std::string_view value(general.data() + m[6], static_cast<size_t>(m[7] - m[6]));
    if (value.find(kMarker) != std::string_view::npos) {
      dst += whole;
      return;
    }
    std::string_view stripped = value;
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!stripped.empty() && quote(stripped.front())) stripped.remove_prefix(1);
    while (!stripped.empty() && quote(stripped.back())) stripped.remove_suffix(1);
    if (!morvellanobserve::IsSecretField(key, stripped)) {
      dst += whole;
      return;
    }
    dst += key;
    dst += sep;
    const char first = value.empty() ? '\0' : value.front();
    if (first == '"' || first == '\'' || first == '`') {
      dst += first;
      dst += kMarker;
      dst += first;
    } else {
      dst += kMarker;
    }
  });
}

// Pieces random texts are glued from: secret words in every case and with
// the non-ASCII letters that fold to k and s, key characters, every quote and
// escape, separators, value stops, markers and odd bytes.
const std::vector<std::string_view>& Fragments() {
  static const std::vector<std::string_view> f = {
      "token", "TOKEN", "Secret", "pass", "KEY", "auth", "Credential", "cookie", "api_key",
      "client_secret", "\xC5\xBF" "ecret", "\xE2\x84\xAA" "ey", "to\xE2\x84\xAA" "en", "pa\xC5\xBF\xC5\xBF",
      "coo\xE2\x84\xAA" "ie", "monkey", "keyboard", "passage", "tok", "ke", "p\xD0\xB0ss", "a", "_", "-",
      ".", "9", "Z", "x", "hunter2", "sk-live-42", "\"", "\"", "'", "`", "\\", "\\\"", "\\\n", "\\\\",
      ":", "=", "==", " ", "  ", "\t", "\n", "\r\n", "\r", "\f", "\v", ",", "}", "]", "{", "[", "#",
      "[REDACTED]", "[redacted]", "[REDACTED", "REDACTED]", "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x84",
      "\xC5", "\xBF", "\xFF", "\xF0\x9F\x94\x91", "\xC3", std::string_view("\0", 1), "/", "@", "$",
      "${TOKEN}", "true", "null", "0", "12345678"};
  return f;
}

std::string Soup(Rng& r, size_t parts) {
  std::string s;
  for (size_t k = 0; k < parts; ++k) s += Fragments()[r.Below(Fragments().size())];
  return s;
}

std::string Dense(size_t n, std::string_view eol) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) {
    const std::string k = std::to_string(i);
    text += "api_key = \"k" + k + "abcdef\"" + std::string(eol) + "password: hunter" + k +
            std::string(eol) + "name: value" + k + std::string(eol);
    if (i % 7 == 0) text += "\"client_secret\": \"s" + k + "\", \"auth_token\": 'tok" + k + "'" + std::string(eol);
    if (i % 11 == 0) text += "export GITHUB_TOKEN=`gh" + k + "` # comment" + std::string(eol);
    if (i % 13 == 0) text += "db.password=[REDACTED]tail" + k + std::string(eol);
  }
  text.resize(n);
  return text;
}

std::string Sparse(uint64_t seed, size_t n) {
  Rng r(seed);
  static const std::vector<std::string_view> words = {
      "the", "build", "finished", "after", "tests", "ran;", "three", "files", "changed", "and",
      "review", "is", "due", "keyboard", "monkey", "passage", "author", "\n", "  ", "value=1",
      "{\"a\": 1}", "R\xC3\xA9sum\xC3\xA9", "--flag", "name: x\n", "# note\n"};
  std::string s;
  while (s.size() < n) {
    if (r.Below(40) == 0) {
      s += r.Below(2) ? "\nsecret_key: " : "\n\"access_token\" = \"";
      s += r.Word(16, kAlnum);
      s += r.Below(2) ? "\"\n" : "\n";
    }
    s += words[r.Below(words.size())];
    s += ' ';
  }
  s.resize(n);
  return s;
}

std::string ToCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Corpus() {
  std::vector<std::pair<std::string, std::string>> c;
  c.emplace_back("dense", Dense(300 << 10, "\n"));
  c.emplace_back("dense crlf", Dense(200 << 10, "\r\n"));
  c.emplace_back("sparse", Sparse(3, 200 << 10));
  c.emplace_back("sparse crlf", ToCRLF(Sparse(4, 100 << 10)));
  c.emplace_back("edge cases",
                 "api_key: \"abc\"\napi_key: 'abc'\napi_key = `abc`\napi_key=abc\n"
                 "{\"client_secret\": \"abc\", \"name\": \"x\"}\n"
                 "token:\npassword:   \n  , secret=\n}\nkey = ]\nauth=#x\n"
                 "token = \"unterminated\npassword = 'also open\nsecret = `open\n"
                 "token = \"esc \\\" quote\" tail\ntoken = \"bad \\\nescape\"\n"
                 "token = \"multi\nline\" next\npass='a\nb'\n"
                 "\xC5\xBF" "ecret: long-s\n\xE2\x84\xAA" "ey = kelvin\nAPI_\xE2\x84\xAA" "EY=x\n"
                 "p\xD0\xB0ss: cyrillic\ntoken: \xF0\x9F\x94\x91" "emoji\xE2\x82\xAC\n"
                 "token: \xFF\xFE bad\nsecret=\xE2\x84\n"
                 "password: [REDACTED]\npassword: [redacted]x]y\npassword: \"[REDACTED]\"\n"
                 "token: [REDACTED\nkey: x[REDACTED]y, z\n"
                 "a.b-c_d.password.e = v\n\"quoted_token\" : v\n\"half_token: v\nkey\" = v\n"
                 "token\n\n  =\n\n  value-on-later-line\nkey:value,other_key:v2}more\n"
                 "monkey: george\nkeyboard = qwerty\nauthor: me\npassage: text\n"
                 "token=\"a\"secret=\"b\"key='c'pass=`d`\n"
                 "token: ${GITHUB_TOKEN}\nsecret: true\npassword: null\nkey: 0\n"
                 "TOKEN=abc\r\nSecret = \"x\"\r\n\"Cookie\": 'y'\r\ncredential:\r\n  z\r\n"
                 "token:");
  {
    std::string line;
    for (int i = 0; line.size() < (256 << 10); ++i) {
      line += "k" + std::to_string(i) + "_token=v" + std::to_string(i) + ", ";
    }
    c.emplace_back("long line of pairs", line);
    c.emplace_back("long key", std::string(100000, 'a') + "_secret = " + std::string(100000, 'b'));
    c.emplace_back("long key without word", std::string(200000, 'k') + " = x");
    c.emplace_back("long open quote", "token = \"" + std::string(100000, 'x') + "\n" +
                                          std::string(50000, 'y') + " token=z");
    std::string opens;
    for (int i = 0; i < 5000; ++i) opens += "token=\"x" + std::to_string(i) + " secret='y ";
    c.emplace_back("many open quotes", opens);
    std::string escapes;
    for (int i = 0; i < 3000; ++i) escapes += "key=\"a\\\"b\\\\" + std::to_string(i) + " ";
    c.emplace_back("many escapes", escapes);
  }
  {
    Rng r(17);
    std::string soups;
    for (int i = 0; i < 4000; ++i) {
      soups += Soup(r, r.Below(30) + 1);
      soups += '\x01';
    }
    c.emplace_back("soup", soups);
  }
  return c;
}

// Each text through the whole redaction, then its digest and count.
TEST(ContentPinnedTest, OutputsStayByteForByte) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"dense",
       "9980:1a74b54b817ad113262fd76c9f0cc03976b7fb7c0e53f3a1102f4a5126a107ce"},
      {"dense crlf",
       "6407:034f62dff9c3f640acda804632a21322e92b4dd50947e547d8824aed3ddfe9de"},
      {"sparse",
       "684:19f5581fea3363f8daad48f742980d8cc60757a0edce8e3acd97242d7bc0b3b4"},
      {"sparse crlf",
       "350:9cd56d86fea1044e2469df6432f3686293d6587726c4503efdc2ae159c0f065e"},
      {"edge cases",
       "43:18f485cfb3cc6daee668aa5f54714058e4cc29d1f70d5250421a992ff5fce068"},
      {"long line of pairs",
       "13542:cf4cc5474342905274d3d481b182673660ebce5a84d424020c00a182feb21c1a"},
      {"long key",
       "1:2049787f895c99da110cc0259a69fedbe00ea3dd451b98c94b6aca99484317d2"},
      {"long key without word",
       "0:436c0dcf6edadbbda8598a1e77bb30e82abe8ea72456dcf94df94ea6890c84a9"},
      {"long open quote",
       "2:2c28424ce0089b41eb285a2974effc5f25c1f0f9df728458d9e981eb2857f869"},
      {"many open quotes",
       "2500:17b15383db072a2efe19ab1ad1728e512168865079fab41b479dd2428ed6ff29"},
      {"many escapes",
       "1500:6f7a21ce95dbe94e147914e6115afa6f503c63549a8d2277e96cd77d54d7345b"},
      {"soup",
       "3461:2853f56ab02842b4e24ad793c5a6d79871d26ee091ad82982f03cf6fec51dff1"},
  };
  const auto corpus = Corpus();
  ASSERT_EQ(corpus.size(), want.size());
  std::string report;
  for (size_t i = 0; i < corpus.size(); ++i) {
    auto [text, count] = detail::redactSecrets(corpus[i].second);
    const std::string got = std::to_string(count) + ":" + crypto::Sha256Hex(text);
    report += "{\"" + corpus[i].first + "\", \"" + got + "\"},\n";
    EXPECT_EQ(corpus[i].first, want[i].first);
    EXPECT_EQ(got, want[i].second) << corpus[i].first;
  }
  if (HasFailure()) ADD_FAILURE() << report;
}

// The captured form of the largest dense text: counted, cut and sized.
TEST(ContentPinnedTest, CaptureOfDenseText) {
  const std::string text = Dense(1 << 20, "\n");
  CapturedContent c = detail::captureContent(text, 65536);
  EXPECT_EQ(c.Bytes, 1 << 20);
  EXPECT_TRUE(c.Truncated);
  EXPECT_EQ(std::to_string(c.RedactedCount) + ":" + crypto::Sha256Hex(c.Text),
            "33321:264a7dc4de53ec4fc669cbb73b32aeeb6b6aed5c36a673bccf0f2187fa8c0b0a");
}

// The key-value pass against the expression on many random texts, and on
// each corpus text.
TEST(ContentPinnedTest, KeyValuePassMatchesExpression) {
  Rng r(99);
  for (int i = 0; i < 30000; ++i) {
    const std::string in = Soup(r, r.Below(24) + 1);
    ASSERT_EQ(detail::redactKeyValueSecrets(in), ReferenceKeyValuePass(in)) << "input: " << in;
  }
  for (const auto& [name, in] : Corpus()) {
    EXPECT_EQ(detail::redactKeyValueSecrets(in), ReferenceKeyValuePass(in)) << name;
  }
}

}  // namespace
}  // namespace wispen::endpoint::inventory
