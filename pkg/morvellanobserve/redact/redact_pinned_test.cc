// Pinned outputs of the redaction engine: fixed, generated inputs of every
// shape the engine has separate paths for (short texts, texts long enough to
// be redacted stretch by stretch, dense secrets, near misses, glued
// replacements, invalid UTF-8) and the SHA-256 of what comes back. The
// digests were recorded before the engine was tuned for speed; any change of
// one output byte changes a digest.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::morvellanobserve {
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

// Forty kinds of secret and near miss, each drawn with fresh characters.
// Where one text takes several draws they are made one statement at a time
// (the order the pinned digests were made with): the order in which the
// operands of one expression are evaluated differs between compilers.
std::string Secret(Rng& r, size_t kind) {
  auto w = [&](size_t n) { return r.Word(n, kAlnum); };
  auto up = [&](size_t n) { return r.Word(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"); };
  auto hex = [&](size_t n) { return r.Word(n, "0123456789abcdef"); };
  switch (kind % 40) {
    case 0: return "Authorization: Bearer " + w(32);
    case 1: return "git clone https://alice:" + w(14) + "@git.example.com/team/repo.git";
    case 2: return "curl -u deploy:" + w(12) + " https://ci.example.com/api/v1/jobs";
    case 3: return "export API_TOKEN=" + w(24);
    case 4: return "{\"client_secret\": \"" + w(20) + "\"}";
    case 5: {
      std::string b = r.Word(40, "abcdefghijklmnopqrstuvwxyz0123456789/+"), a = up(16);
      return "AKIA" + a + " " + b;
    }
    case 6: return "ghp_" + w(36);
    case 7: return "glpat-" + w(20);
    case 8: {
      std::string b = w(40), a = w(30);
      return "eyJhbGciOiJIUzI1NiJ9.eyJ" + a + "." + b;
    }
    case 9: return "mysql -u root -p" + w(14) + " production";
    case 10: return "key sk-" + w(48);
    case 11: return "github_pat_" + w(82);
    case 12: {
      std::string b = w(24), a = r.Word(12, "0123456789");
      return "xoxb-" + a + "-" + b;
    }
    case 13: return "sk_live_" + w(24);
    case 14: return "whsec_" + w(32);
    case 15: return "AIza" + w(35);
    case 16: return "ya29.a0" + w(40);
    case 17: return "npm_" + w(36);
    case 18: return "hf_" + w(34);
    case 19: return "hvs." + w(24);
    case 20: return "gsk_" + w(52);
    case 21: return "r8_" + w(37);
    case 22: {
      std::string b = hex(10), a = hex(32);
      return "lsv2_pt_" + a + "_" + b;
    }
    case 23: return "dop_v1_" + hex(64);
    case 24: return "shpat_" + hex(32);
    case 25: {
      std::string b = w(43), a = w(22);
      return "SG." + a + "." + b;
    }
    case 26: {
      std::string b = hex(34), a = hex(24);
      return "PMAK-" + a + "-" + b;
    }
    case 27: return "DATABASE_URL=postgres://app:" + w(16) + "@db.internal:5432/app";
    case 28: {
      std::string c = w(24), b = w(8), a = w(8);
      return "https://hooks.slack.com/services/T" + a + "/B" + b + "/" + c;
    }
    case 29: return "sshpass -p '" + w(12) + "' ssh admin@bastion.example.com";
    case 30: {
      std::string b = w(18), a = w(10);
      return "password: " + a + "\nsecret_key = \"" + b + "\"";
    }
    case 31: return "-----BEGIN RSA PRIVATE KEY-----\nMII" + w(60) + "\n-----END RSA PRIVATE KEY-----";
    case 32: {
      std::string b = w(9), a = w(36);
      return "[REDACTED]ghp_" + a + " [REDACTED]://bob:" + b + "@host/";
    }
    case 33: {
      std::string b = w(3), a = w(12);
      return "token=" + a + " and again " + b + " the same";
    }
    case 34: return "ghp_short sk- AKIA eyJ.eyJ password token: \"\" curl -u x mysql -p";
    case 35: {
      std::string b = w(11), a = w(20);
      return "curl -H 'X-Api-Key: " + a + "' --data 'password=" + b + "' https://x";
    }
    case 36: return "AWS_SECRET_ACCESS_KEY=" + r.Word(40, "abcdefghijklmnopqrstuvwxyz/+0123") +
                    " https://s3.example.com";
    case 37: return "\xff\xfe api_key: \xc3\x28" + w(16) + "\xe2\x82";
    case 38: return "Authorization: Basic " + w(24) + "== then Basic copy elsewhere";
    default: return "PGPASSWORD=" + w(14) + " psql -h db -U app";
  }
}

std::string Prose(Rng& r, size_t n) {
  static const std::vector<std::string_view> words = {
      "the",    "build", "finished", "after", "tests", "ran;",  "three",  "files",
      "changed", "and",  "review",   "is",    "due",   "on",    "Monday.", "Résumé",
      "of",     "meeting:", "we",    "agreed", "to",   "ship",  "parser", "first,",
      "then",   "writer.", "key",    "token", "pass",  "\n",    "  ",     "value=1",
      "https://example.com/path", "{\"a\": 1}", "user@host", "--flag"};
  std::string s;
  while (s.size() < n) {
    s += words[r.Below(words.size())];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Prose of `n` bytes with a secret every `gap` bytes on average.
std::string Mixed(uint64_t seed, size_t n, size_t gap) {
  Rng r(seed);
  std::string out;
  while (out.size() < n) {
    out += Prose(r, r.Below(2 * gap) + 1);
    out += Secret(r, r.Below(40));
    out += r.Below(3) == 0 ? "\n" : " ";
  }
  out.resize(n);
  return out;
}

std::string DenseConfig(size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) {
    text += "api_key = \"k" + std::to_string(i) + "abcdef\"\npassword: hunter" + std::to_string(i) +
            "\nname: value" + std::to_string(i) + "\n";
  }
  text.resize(n);
  return text;
}

std::vector<std::string> CaseInputs() {
  std::vector<std::string> ins;
  for (const char* file : {"/redact_string.txt", "/redact_rules.txt"}) {
    std::ifstream f(std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata") + file);
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("in: ")) ins.push_back(line.substr(4));
    }
  }
  return ins;
}

struct Pinned {
  std::string name;
  std::string input;
  std::string digest;
};

std::vector<Pinned> Corpus() {
  std::vector<Pinned> c;
  auto add = [&](std::string name, std::string in) { c.push_back({std::move(name), std::move(in), ""}); };
  {
    Rng r(7);
    add("prose 300 KiB", Prose(r, 300 << 10));
  }
  add("mixed 1 KiB", Mixed(1, 1 << 10, 200));
  add("mixed 16 KiB", Mixed(2, 16 << 10, 400));
  add("mixed 40 KiB sparse", Mixed(3, 40 << 10, 3000));
  add("mixed 200 KiB", Mixed(4, 200 << 10, 1500));
  add("mixed 600 KiB dense", Mixed(5, 600 << 10, 60));
  add("mixed 100 KiB crowded", Mixed(6, 100 << 10, 4));
  add("dense config 1 MiB", DenseConfig(1 << 20));
  {
    // Every case file input, one a line, as one long text and in small groups.
    std::vector<std::string> ins = CaseInputs();
    std::string all;
    for (const auto& in : ins) all += in + "\n";
    std::string big;
    while (big.size() < (70 << 10)) big += all;
    add("case inputs repeated", big);
    for (size_t i = 0; i < ins.size(); i += 5) {
      std::string group;
      for (size_t k = i; k < ins.size() && k < i + 5; ++k) group += ins[k] + (k % 2 ? " " : "\n");
      add("case group " + std::to_string(i), group);
    }
  }
  {
    // Many small texts of glued secrets and random separators.
    Rng r(11);
    for (int i = 0; i < 300; ++i) {
      std::string s;
      size_t parts = r.Below(6) + 1;
      for (size_t k = 0; k < parts; ++k) {
        s += Secret(r, r.Below(40));
        static const std::vector<std::string_view> seps = {"", " ", "\n", "\"", "'", "=",
                                                           ":", "\\n", "&", "/", "\t", "\0"};
        std::string_view sep = seps[r.Below(seps.size())];
        s.append(sep.data(), sep == std::string_view("\0", 1) ? 1 : sep.size());
      }
      add("small " + std::to_string(i), s);
    }
  }
  return c;
}

// One digest over every input's output, so the table below stays short; a
// failure names the first input whose output changed by its own digest.
std::string Digest(const std::vector<std::string>& outs) {
  std::string all;
  for (const auto& o : outs) {
    all += std::to_string(o.size());
    all += ':';
    all += o;
  }
  return crypto::Sha256Hex(all);
}

TEST(RedactPinnedTest, OutputsStayByteForByte) {
  std::vector<Pinned> corpus = Corpus();
  // Digest of each named large input, then of the small ones together.
  const std::vector<std::pair<std::string, std::string>> want = {
#include "testdata/redact_pinned.inc"
  };
  std::vector<std::string> small_outs;
  std::string report;
  size_t k = 0;
  for (const auto& p : corpus) {
    std::string out = redactString(p.input);
    if (p.name.starts_with("small ") || p.name.starts_with("case group ")) {
      small_outs.push_back(out);
      continue;
    }
    std::string got = crypto::Sha256Hex(out);
    report += "{\"" + p.name + "\", \"" + got + "\"},\n";
    if (k < want.size()) {
      EXPECT_EQ(want[k].first, p.name);
      EXPECT_EQ(want[k].second, got) << p.name;
    }
    ++k;
  }
  std::string got = Digest(small_outs);
  report += "{\"small texts\", \"" + got + "\"},\n";
  ASSERT_EQ(want.size(), k + 1) << report;
  EXPECT_EQ(want[k].second, got) << report;
}

TEST(RedactPinnedTest, SanitizedMapsStayByteForByte) {
  Rng r(23);
  std::vector<std::string> outs;
  for (int i = 0; i < 200; ++i) {
    json::Value obj = json::Value::Object();
    std::string prose = Prose(r, r.Below(300));
    std::string secret = Secret(r, r.Below(40));
    obj.Set("command", json::Value::String(secret + " " + prose));
    obj.Set("password", json::Value::String(r.Word(12, kAlnum)));
    obj.Set("api_token", json::Value::Int(static_cast<int64_t>(r.Below(100000))));
    json::Value list = json::Value::Array();
    for (size_t k = r.Below(4); k > 0; --k) {
      list.Append(json::Value::String(r.Below(2) ? "--password" : Secret(r, r.Below(40))));
    }
    obj.Set("args", std::move(list));
    json::Value inner = json::Value::Object();
    inner.Set("Authorization", json::Value::String("Bearer " + r.Word(20, kAlnum)));
    const size_t text_bytes = r.Below(3000) + 1;
    inner.Set("text", json::Value::String(Mixed(r.Next(), text_bytes, 300)));
    obj.Set("headers", std::move(inner));
    int cap = r.Below(2) ? 200 : 1 << 20;
    outs.push_back(json::Encode(SanitizeMap(obj, true, cap)));
    const size_t clean_bytes = r.Below(5000) + 1;
    outs.push_back(CleanString(Mixed(r.Next(), clean_bytes, 200), cap, true));
  }
  EXPECT_EQ(Digest(outs), "bdbf9dc0d5d147a82658169f9c08725b863e771ba401a7c8ffdda5318f7dfe93") << Digest(outs);
}

}  // namespace
}  // namespace wispen::morvellanobserve
