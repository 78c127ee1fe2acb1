// Registry discovery and launch-package resolution over a fixture home with
// a long PATH, as the inventory runs them once per scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/launchpkg/launchpkg.h"
#include "lib/json/value.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::vector<std::string> environ;
  Fixture() {
    root = fs::temp_directory_path() / ("wispen-launchpkg-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "home/.config/pip");
    std::ofstream(root / "home/.npmrc") << "@acme:registry=https://npm.corp.invalid/\n";
    std::ofstream(root / "home/.config/pip/pip.conf") << "[global]\ntimeout = 5\n";
    std::string path = "PATH=";
    for (int i = 0; i < 30; ++i) {
      fs::path dir = root / ("bin" + std::to_string(i));
      fs::create_directories(dir);
      if (i) path += ':';
      path += dir.string();
    }
    // node sits in the last directory, so every entry is looked at.
    fs::create_directories(root / "node/bin");
    std::ofstream(root / "node/bin/node") << "";
    path += ":" + (root / "node/bin").string();
    environ = {path, "XDG_CONFIG_HOME=" + (root / "home/.config").string()};
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_LocalRegistries30Path(benchmark::State& state) {
  Fixture f;
  const std::string home = (f.root / "home").string();
  for (auto _ : state) {
    auto r = wispen::launchpkg::LocalRegistries(home, "", f.environ, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocalRegistries30Path)->Unit(benchmark::kMillisecond);

wispen::json::Value LaunchOf(const std::string& command, const std::vector<std::string>& args) {
  auto v = wispen::json::Value::Object();
  v.Set("command", wispen::json::Value::String(command));
  auto list = wispen::json::Value::Array();
  for (const auto& a : args) list.Append(wispen::json::Value::String(a));
  v.Set("args", std::move(list));
  return v;
}

void BM_ResolveAll200(benchmark::State& state) {
  Fixture f;
  wispen::launchpkg::RegistryEnv env{(f.root / "home").string(), "", f.environ, false};
  std::vector<wispen::launchpkg::Query> queries;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: queries.push_back({LaunchOf("npx", {"-y", "@acme/server-" + n}), {}}); break;
      case 1: queries.push_back({LaunchOf("uvx", {"--from", "tool-" + n + "[x]>=1", "tool"}), {}}); break;
      case 2: queries.push_back({LaunchOf("cmd", {"/c", "npx -y pkg-" + n + "@latest"}), {}}); break;
      default: queries.push_back({LaunchOf("node", {"server.js"}), {}}); break;
    }
  }
  for (auto _ : state) {
    auto answers = wispen::launchpkg::ResolveAll(env, queries);
    benchmark::DoNotOptimize(answers);
  }
}
BENCHMARK(BM_ResolveAll200)->Unit(benchmark::kMillisecond);

}  // namespace
