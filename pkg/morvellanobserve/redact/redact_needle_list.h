// Every needle text of the credential rule table as constant data, and the
// first-byte index over them built at compile time. A text in which none of
// them occurs (ASCII letters compared folded) gives no rule a needle hit, so
// the redaction pass leaves it as it is without building the rule table or
// its engine; a test checks the list against the needles the table makes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wispen::morvellanobserve {

inline constexpr std::string_view kRedactNeedleTexts[] = {
    // Secret names, option words and command names.
    "key", "secret", "token", "password", "passwd", "passphrase", "pass", "pwd", "authorization",
    "credential", "credentials", "pairing", "pairing_code", "pairing-code", "pairingcode",
    "mysql", "mariadb", "sshpass", "redis-cli", "docker", "podman", "nerdctl",
    // Labelled and line-shaped secrets.
    "-----BEGIN ", "bearer", "curl", "cookie", "accountkey=", "sharedaccesskey=",
    "sharedaccesssignature=", "hooks.slack.com/", "orca://pair", "://",
    // Vendor token prefixes.
    "sk-", "AKIA", "ASIA", "ABIA", "ACCA", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
    "glpat-", "xox", "xapp-", "k_live_", "k_test_", "whsec_", "AIza", "ya29.", "npm_", "hf_",
    "hvs.", "hvb.", "hvr.", "gsk_", "pplx-", "r8_", "xai-", "lsv2_", "pcsk_", "_v1_", "dapi",
    "pypi-AgEIcHlwaS5vcmc", "shp", "lin_api_", "dp.pt.", "SG.", "PMAK-", "dckr_", "sbp_",
    "sb_secret_", "nfp_", "wsp_", "eyJ", "AGE-SECRET-KEY-1",
    // Registry configuration members.
    "\"auth\"", "\\\"auth\\\"",
    // Signed URL parameters, bot URL paths and netrc entries.
    "?sig=", "&sig=", "&amp;sig=",
    "\\u0026sig=", "/bot", "machine", "default",
    // The two letters that fold to "s" and "k" outside ASCII.
    "\xC5\xBF", "\xE2\x84\xAA"};

namespace redact_needle_list_detail {

constexpr uint8_t FoldAscii(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

constexpr size_t kNeedleCount = std::size(kRedactNeedleTexts);

// The needles by their folded first byte (those of byte b are
// order[start[b] .. start[b + 1])), and the pairs of folded bytes a needle
// opens with, over classes of the bytes needles hold (0: a byte none holds):
// follows[a] has bit b when a needle opens with a byte of class a and one of
// class b. Most bytes of a text open no needle pair and cost two loads.
constexpr size_t NeedleBytes() {
  size_t n = 0;
  for (std::string_view t : kRedactNeedleTexts) n += t.size();
  return n;
}

struct FirstByteIndex {
  // The needles' bytes end to end, needle i at [ends[i], ends[i + 1]): the
  // index holds no address, which the program's start would relocate.
  std::array<char, NeedleBytes()> bytes{};
  std::array<uint16_t, kNeedleCount + 1> ends{};
  std::array<uint16_t, 257> start{};
  std::array<uint8_t, kNeedleCount> order{};
  std::array<uint8_t, 256> cls{};
  uint32_t classes = 1;
  std::array<uint64_t, 64> follows{};  // follows[0] stays 0
  bool fits = true;
};

consteval FirstByteIndex MakeFirstByteIndex() {
  FirstByteIndex x;
  for (size_t i = 0, at = 0; i < kNeedleCount; ++i) {
    for (char ch : kRedactNeedleTexts[i]) x.bytes[at++] = ch;
    x.ends[i + 1] = static_cast<uint16_t>(at);
  }
  std::array<uint16_t, 256> count{};
  std::array<uint8_t, 256> folded{};
  for (std::string_view n : kRedactNeedleTexts) {
    if (n.size() < 2) x.fits = false;
    ++count[FoldAscii(static_cast<uint8_t>(n[0]))];
    for (char ch : n) {
      const uint8_t f = FoldAscii(static_cast<uint8_t>(ch));
      if (folded[f] == 0) folded[f] = static_cast<uint8_t>(x.classes++);
    }
  }
  if (x.classes > 64) x.fits = false;
  for (size_t b = 0; b < 256; ++b) x.cls[b] = folded[FoldAscii(static_cast<uint8_t>(b))];
  for (size_t b = 0; b < 256; ++b) x.start[b + 1] = static_cast<uint16_t>(x.start[b] + count[b]);
  std::array<uint16_t, 256> next{};
  for (size_t b = 0; b < 256; ++b) next[b] = x.start[b];
  for (size_t i = 0; i < kNeedleCount; ++i) {
    std::string_view n = kRedactNeedleTexts[i];
    x.order[next[FoldAscii(static_cast<uint8_t>(n[0]))]++] = static_cast<uint8_t>(i);
    if (n.size() < 2 || x.classes > 64) continue;
    x.follows[x.cls[static_cast<uint8_t>(n[0])]] |= uint64_t{1} << x.cls[static_cast<uint8_t>(n[1])];
  }
  return x;
}

inline constexpr FirstByteIndex kFirstByteIndex = MakeFirstByteIndex();
static_assert(kFirstByteIndex.fits, "every needle has two bytes and needles hold at most 63 bytes");

}  // namespace redact_needle_list_detail

// Whether some needle begins at byte i of `text` (i < text.size()), ASCII
// letters compared folded.
constexpr bool redactNeedleAt(std::string_view text, size_t i) {
  namespace d = redact_needle_list_detail;
  const auto& x = d::kFirstByteIndex;
  const size_t n = text.size();
  const uint8_t f = d::FoldAscii(static_cast<uint8_t>(text[i]));
  for (uint16_t c = x.start[f]; c < x.start[f + 1]; ++c) {
    const uint8_t which = x.order[c];
    const std::string_view nd(x.bytes.data() + x.ends[which], x.ends[which + 1] - x.ends[which]);
    if (nd.size() > n - i) continue;
    bool same = true;
    for (size_t j = 1; j < nd.size() && same; ++j) {
      same = d::FoldAscii(static_cast<uint8_t>(text[i + j])) ==
             d::FoldAscii(static_cast<uint8_t>(nd[j]));
    }
    if (same) return true;
  }
  return false;
}

// Whether some needle occurs in `text`, ASCII letters compared folded (so it
// answers true wherever the rule table's scan could find a hit).
constexpr bool mayHoldRedactNeedle(std::string_view text) {
  namespace d = redact_needle_list_detail;
  const auto& x = d::kFirstByteIndex;
  const size_t n = text.size();
  if (n < 2) return false;
  // The classes that may follow byte i to open a needle; the class of byte
  // i + 1 is read once, for its own row next.
  uint64_t row = x.follows[x.cls[static_cast<uint8_t>(text[0])]];
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t next = x.cls[static_cast<uint8_t>(text[i + 1])];
    const uint64_t here = row;
    row = x.follows[next];
    if (((here >> next) & 1) == 0) continue;
    if (redactNeedleAt(text, i)) return true;
  }
  return false;
}

}  // namespace wispen::morvellanobserve
