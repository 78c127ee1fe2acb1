// The supply-chain check's hot paths: decoding a 4 MiB organisation-route
// answer into verdicts, and reading a long install line with its package
// sources (registry files looked up, cargo and Go settings read).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/supplychain/socket.h"
#include "internal/supplychain/supplychain.h"

namespace {

namespace fs = std::filesystem;
namespace sc = wispen::supplychain;

// One answer line per requested URL, each with a few alerts, up to 4 MiB.
struct Answer {
  std::vector<std::string> batch;
  std::string text;
  Answer() {
    for (int i = 0; text.size() < sc::socketapi::kMaxSocketAnswerBytes - 2048; ++i) {
      const std::string name = "package-" + std::to_string(i);
      const bool echoed = i % 2 == 0;
      batch.push_back("pkg:npm/" + name + "@1.0." + std::to_string(i % 50));
      text += R"({"type":"npm","name":")" + name + R"(","version":"1.0.)" +
              std::to_string(i % 50) + "\"";
      if (echoed) text += R"(,"inputPurl":")" + batch.back() + "\"";
      text += R"(,"publishedAt":"2024-05-06T07:08:09.123Z","alerts":[)"
              R"({"type":"envVars","severity":"low","category":"supplyChainRisk","action":"monitor","props":{}},)"
              R"({"type":"cve","severity":"high","category":"vulnerability","action":"warn",)"
              R"("props":{"cveId":"CVE-2024-12345","ghsaId":"GHSA-2345-6789-cfgh","title":"a long description of the problem"}}]})"
              "\n";
    }
    text += R"({"_type":"summary","value":{"purls":1}})"
            "\n";
  }
};

void BM_ReadPURLStream(benchmark::State& state) {
  static const Answer answer;
  for (auto _ : state) {
    std::map<std::string, sc::socketapi::Verdict> table;
    auto s = sc::socketapi::readPURLStream(answer.text, answer.batch, table);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.text.size()));
}
BENCHMARK(BM_ReadPURLStream)->Unit(benchmark::kMillisecond);

struct Home {
  fs::path root;
  sc::Environment env;
  Home() {
    root = fs::temp_directory_path() / ("wispen-supplychain-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "home/.config/go");
    fs::create_directories(root / "proj/a/b/c");
    std::ofstream(root / "home/.npmrc") << "@acme:registry=https://npm.corp.invalid/\n";
    std::ofstream(root / "home/.config/go/env") << "GOPRIVATE=git.corp.invalid\n";
    env.Registries = {(root / "home").string(), (root / "proj/a/b/c").string(), {}, false};
    env.GoEnvFile = (root / "home/.config/go/env").string();
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_FromLine(benchmark::State& state) {
  static const Home home;
  // One long line: npm, pip, cargo and go installs after a cd, about 1.4 KiB.
  std::string line = "cd /tmp && npm install";
  for (int i = 0; i < 40; ++i) line += " pkg-" + std::to_string(i) + "@1.2." + std::to_string(i);
  line += " && pip install";
  for (int i = 0; i < 30; ++i) line += " py_" + std::to_string(i) + "==2." + std::to_string(i);
  line += " && cargo install";
  for (int i = 0; i < 10; ++i) line += " crate-" + std::to_string(i);
  line += " && GOFLAGS=-mod=mod go install";
  for (int i = 0; i < 10; ++i) {
    line += " github.com/o" + std::to_string(i) + "/r/v2/cmd/x@v2.0." + std::to_string(i);
  }
  for (auto _ : state) {
    auto [packages, incomplete] = sc::FromLine(line, home.env);
    benchmark::DoNotOptimize(packages);
    benchmark::DoNotOptimize(incomplete);
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_FromLine)->Unit(benchmark::kMillisecond);

}  // namespace
