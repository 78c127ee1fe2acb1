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
    "sb_secret_", "nfp_", "wsp_", "eyJ",
    // The two letters that fold to "s" and "k" outside ASCII.
    "\xC5\xBF", "\xE2\x84\xAA"};

namespace redact_needle_list_detail {

constexpr uint8_t FoldAscii(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

constexpr size_t kNeedleCount = std::size(kRedactNeedleTexts);

// The needles by their folded first byte: those of byte b are
// order[start[b] .. start[b + 1]).
struct FirstByteIndex {
  std::array<uint16_t, 257> start{};
  std::array<uint8_t, kNeedleCount> order{};
};

consteval FirstByteIndex MakeFirstByteIndex() {
  FirstByteIndex x;
  std::array<uint16_t, 256> count{};
  for (std::string_view n : kRedactNeedleTexts) ++count[FoldAscii(static_cast<uint8_t>(n[0]))];
  for (size_t b = 0; b < 256; ++b) x.start[b + 1] = static_cast<uint16_t>(x.start[b] + count[b]);
  std::array<uint16_t, 256> next{};
  for (size_t b = 0; b < 256; ++b) next[b] = x.start[b];
  for (size_t i = 0; i < kNeedleCount; ++i) {
    x.order[next[FoldAscii(static_cast<uint8_t>(kRedactNeedleTexts[i][0]))]++] =
        static_cast<uint8_t>(i);
  }
  return x;
}

inline constexpr FirstByteIndex kFirstByteIndex = MakeFirstByteIndex();

}  // namespace redact_needle_list_detail

// Whether some needle occurs in `text`, ASCII letters compared folded (so it
// answers true wherever the rule table's scan could find a hit).
constexpr bool mayHoldRedactNeedle(std::string_view text) {
  namespace d = redact_needle_list_detail;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t f = d::FoldAscii(static_cast<uint8_t>(text[i]));
    for (uint16_t c = d::kFirstByteIndex.start[f]; c < d::kFirstByteIndex.start[f + 1]; ++c) {
      std::string_view nd = kRedactNeedleTexts[d::kFirstByteIndex.order[c]];
      if (nd.size() > n - i) continue;
      bool same = true;
      for (size_t j = 1; j < nd.size() && same; ++j) {
        same = d::FoldAscii(static_cast<uint8_t>(text[i + j])) ==
               d::FoldAscii(static_cast<uint8_t>(nd[j]));
      }
      if (same) return true;
    }
  }
  return false;
}

}  // namespace wispen::morvellanobserve
