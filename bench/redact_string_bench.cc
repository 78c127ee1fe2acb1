// redactString over ordinary text, over text with a few secrets, and over
// adversarial text full of near-miss prefixes; each at several sizes so the
// growth with size shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"

namespace {

using wispen::morvellanobserve::redactString;

std::string Prose(size_t n) {
  const std::string para =
      "The build finished after the tests ran; three files changed and the review is due "
      "on Monday. Résumé of the meeting: we agreed to ship the parser first, then the "
      "writer.\n";
  std::string s;
  while (s.size() < n) s += para;
  s.resize(n);
  return s;
}

std::string WithSecrets(size_t n, int count) {
  const std::vector<std::string> secrets = {
      "Authorization: Bearer Zq9xW2vB7nM4kL1pR8tY",
      "https://alice:Pw9qZx7Lm2Vb@example.com/",
      "curl -u bob:Cu7rLpw9QzX https://x",
      "export API_TOKEN=Unqu0tedT0ken99",
      "{\"client_secret\": \"J5onMemberSecr3t\"}",
      "AKIAZ7XQ2V4B6N8M0L1K wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLE12",
      "ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2",
      "glpat-Zy9Xw8Vu7Ts6Rq5Po4Nm",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w",
      "\nmysql -u root -pMy5qlSecr3t db\n",
  };
  std::string s = Prose(n);
  size_t step = n / static_cast<size_t>(count + 1);
  std::string out;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    size_t cut = s.find(' ', at + step);
    if (cut == std::string::npos) break;
    out.append(s, at, cut + 1 - at);
    out += secrets[static_cast<size_t>(i) % secrets.size()] + " ";
    at = cut + 1;
  }
  out.append(s, at, std::string::npos);
  out.resize(n);
  return out;
}

std::string NearMisses(size_t n) {
  // Needles of many rules without the rest of their secret.
  const std::string block =
      "ghp_short sk- AKIA eyJ.eyJ password token: \"\" curl -u x mysql -p "
      "https:// Bearer key= xoxb- glpat- npm_ [REDACTED]curl [REDACTED]ghp_ ";
  std::string s;
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

void Run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = redactString(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_RedactProse(benchmark::State& state) {
  Run(state, Prose(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RedactProse)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

void BM_RedactTwentySecrets(benchmark::State& state) {
  Run(state, WithSecrets(static_cast<size_t>(state.range(0)), 20));
}
BENCHMARK(BM_RedactTwentySecrets)->Arg(64 << 10);

void BM_RedactSecretDensity(benchmark::State& state) {
  // One secret per 3 KiB at every size.
  auto n = static_cast<size_t>(state.range(0));
  Run(state, WithSecrets(n, static_cast<int>(n / 3072)));
}
BENCHMARK(BM_RedactSecretDensity)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

// Thirty kinds of secret, each drawn with fresh random characters, so that
// every kind's rule fires and every captured value differs.
class SecretMaker {
 public:
  explicit SecretMaker(uint64_t seed) : state_(seed) {}
  std::string Make(size_t kind) {
    auto w = [&](size_t n) { return Word(n, kAlnum); };
    auto up = [&](size_t n) { return Word(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"); };
    auto hex = [&](size_t n) { return Word(n, "0123456789abcdef"); };
    switch (kind % 30) {
      case 0:
        return "Authorization: Bearer " + w(32);
      case 1:
        return "git clone https://alice:" + w(14) + "@git.example.com/team/repo.git";
      case 2:
        return "curl -u deploy:" + w(12) + " https://ci.example.com/api/v1/jobs";
      case 3:
        return "export API_TOKEN=" + w(24);
      case 4:
        return "{\"client_secret\": \"" + w(20) + "\"}";
      case 5:
        return "AKIA" + up(16) + " " + Word(40, kAlnumSlash);
      case 6:
        return "ghp_" + w(36);
      case 7:
        return "glpat-" + w(20);
      case 8:
        return "eyJhbGciOiJIUzI1NiJ9.eyJ" + w(30) + "." + w(40);
      case 9:
        return "mysql -u root -p" + w(14) + " production";
      case 10:
        return "key sk-" + w(48);
      case 11:
        return "github_pat_" + w(82);
      case 12:
        return "xoxb-" + Word(12, "0123456789") + "-" + w(24);
      case 13:
        return "sk_live_" + w(24);
      case 14:
        return "whsec_" + w(32);
      case 15:
        return "AIza" + w(35);
      case 16:
        return "ya29.a0" + w(40);
      case 17:
        return "npm_" + w(36);
      case 18:
        return "hf_" + w(34);
      case 19:
        return "hvs." + w(24);
      case 20:
        return "gsk_" + w(52);
      case 21:
        return "r8_" + w(37);
      case 22:
        return "lsv2_pt_" + hex(32) + "_" + hex(10);
      case 23:
        return "dop_v1_" + hex(64);
      case 24:
        return "shpat_" + hex(32);
      case 25:
        return "SG." + w(22) + "." + w(43);
      case 26:
        return "PMAK-" + hex(24) + "-" + hex(34);
      case 27:
        return "DATABASE_URL=postgres://app:" + w(16) + "@db.internal:5432/app";
      case 28:
        return "https://hooks.slack.com/services/T" + w(8) + "/B" + w(8) + "/" + w(24);
      default:
        return "sshpass -p '" + w(12) + "' ssh admin@bastion.example.com";
    }
  }

 private:
  static constexpr std::string_view kAlnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view kAlnumSlash =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::string Word(size_t n, std::string_view alphabet) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[Next() % alphabet.size()];
    return s;
  }
  uint64_t state_;
};

// Prose with one secret per 3 KiB, the thirty kinds in turn.
std::string MixedSecrets(size_t n) {
  SecretMaker maker(0x9e3779b97f4a7c15ull);
  std::string s = Prose(n);
  std::string out;
  out.reserve(n + 256);
  size_t at = 0;
  for (size_t kind = 0;; ++kind) {
    size_t cut = s.find(' ', at + 3072);
    if (cut == std::string::npos) break;
    out.append(s, at, cut + 1 - at);
    out += maker.Make(kind) + " ";
    at = cut + 1;
  }
  out.append(s, at, std::string::npos);
  out.resize(n);
  return out;
}

// The linear-time target: the same MB/s at every size whatever mix of
// secrets the text holds.
void BM_RedactMixedKinds(benchmark::State& state) {
  Run(state, MixedSecrets(static_cast<size_t>(state.range(0))));
}
// Several runs at every size, so the figure is the steady cost rather than
// the first touch of the large buffers.
BENCHMARK(BM_RedactMixedKinds)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

// The same texts with every rule run over the whole text, one after the
// other (the reference the part-by-part loop agrees with), for comparison.
void BM_RedactMixedKindsWholeText(benchmark::State& state) {
  std::string text = MixedSecrets(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = wispen::morvellanobserve::detail::redactStringWhole(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedKindsWholeText)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

void BM_RedactNearMisses(benchmark::State& state) {
  Run(state, NearMisses(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RedactNearMisses)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

// Key-value configuration text dense with secret assignments.
std::string DenseAssignments(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "api_key = \"k" + std::to_string(i) + "abcdef\"\npassword: hunter" + std::to_string(i) +
         "\nname: value" + std::to_string(i) + "\n";
  }
  s.resize(n);
  return s;
}

// The seeded search paired: argument 0 runs the Pike machine alone, 1 lets
// single-position seeds go through the backtracking search; the second
// argument picks the text (0 dense assignments, 1 mixed kinds, 2 near
// misses, 3 twenty secrets in prose), 1 MiB each.
void BM_RedactSeededSearch(benchmark::State& state) {
  const bool backtrack = state.range(0) != 0;
  const size_t n = 1 << 20;
  std::string text;
  switch (state.range(1)) {
    case 0:
      text = DenseAssignments(n);
      break;
    case 1:
      text = MixedSecrets(n);
      break;
    case 2:
      text = NearMisses(n);
      break;
    default:
      text = WithSecrets(n, 20);
      break;
  }
  wispen::morvellanobserve::detail::seededBacktracking() = backtrack;
  Run(state, text);
  wispen::morvellanobserve::detail::seededBacktracking() = true;
}
BENCHMARK(BM_RedactSeededSearch)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
