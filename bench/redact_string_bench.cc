// redactString over ordinary text, over text with a few secrets, and over
// adversarial text full of near-miss prefixes; each at several sizes so the
// growth with size shows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/redact.h"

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

void BM_RedactNearMisses(benchmark::State& state) {
  Run(state, NearMisses(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RedactNearMisses)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

}  // namespace
