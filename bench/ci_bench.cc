// CI telemetry: the overhead `ci exec -- true` adds around a program (a
// healthy fake collector started, waited for, stopped, the log validated),
// and `ci validate` over a 100 MB runtime log.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/ci/ci.h"
#include "cmd/root.h"
#include "internal/ci/ci_test_support.h"
#include "internal/ci/validate.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace catalog = wispen::runtimes::catalog;

void BM_CIExecTrue(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-ci-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("FAKE_OTELCOL_APPEND",
           wispen::ci::testing::EventLine(catalog::Harness(catalog::Runtime::kClaudeCode),
                                          "2099-01-01T00:00:00Z")
               .c_str(),
           1);
  wispen::cmd::exitProcess = [](int) {};
  auto [grpc, http] = wispen::ci::testing::FreePorts();
  for (auto _ : state) {
    wispen::cli::StringWriter out, err;
    auto root = std::make_unique<wispen::cli::Command>("wispen", "bench");
    root->AddCommand(wispen::cmd::NewCICommand());
    root->SetOut(&out);
    root->SetErr(&err);
    auto st = root->Execute({"ci", "exec", "--collector", WISPEN_FAKE_OTELCOL, "--base-dir",
                             (dir / "b").string(), "--otlp-grpc-port", std::to_string(grpc),
                             "--otlp-http-port", std::to_string(http), "--", "true"});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  ::unsetenv("FAKE_OTELCOL_APPEND");
  fs::remove_all(dir);
}
BENCHMARK(BM_CIExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CIValidate100MB(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-ci-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "runtime.jsonl").string();
  int64_t lines = 0;
  {
    std::ofstream log(path);
    const std::string line =
        wispen::ci::testing::EventLine(catalog::Harness(catalog::Runtime::kClaudeCode),
                                       "2026-01-01T01:00:00.123456789Z") +
        "\n";
    for (size_t written = 0; written < (100u << 20); written += line.size()) {
      log << line;
      ++lines;
    }
  }
  for (auto _ : state) {
    // The harness as `ci start --harness` names it: the runtime's OTLP target.
    auto r = wispen::ci::Validate(path, 1, catalog::OtlpTarget(catalog::Runtime::kClaudeCode), {});
    if (r.EventCount != lines) {
      state.SkipWithError("unexpected event count");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
  fs::remove_all(dir);
}
BENCHMARK(BM_CIValidate100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
