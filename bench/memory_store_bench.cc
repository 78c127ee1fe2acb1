// The memory store: the open every operation pays (handle, WAL, schema
// check), and with 10,000 approved memories one plain list page (paged in
// SQL) and one free-text search page (matched in memory). Targets: under
// 5 ms, 50 ms and 200 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace learning = wispen::learning;
namespace mo = wispen::morvellanobserve;
namespace catalog = wispen::runtimes::catalog;

// A store in a fresh temporary folder, removed at exit.
struct Corpus {
  fs::path dir;
  learning::Store store;
  Corpus() {
    char tmpl[] = "/tmp/wispen-memory-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = learning::Store((dir / "memory.db").string());
    auto db = learning::detail::db(store.Path());
    if (!db) std::abort();
    if (!db->Exec("BEGIN IMMEDIATE")) std::abort();
    for (int i = 0; i < 10000; ++i) {
      mo::LearningMemoryV1 m;
      m.candidate_id = "candidate_" + std::to_string(i);
      m.kind = i % 2 == 0 ? "gotcha" : "workflow";
      m.title = "Lesson number " + std::to_string(i);
      // One memory in a hundred names the searched words.
      m.body = i % 100 == 0 ? "Retry the flaky integration test after clearing the cache."
                            : "Run the formatter before committing; keep the change small.";
      m.applicability = std::string(learning::kApplicabilityAnyHarness);
      m.tags = {"wispen", m.kind, std::string(catalog::Harness(catalog::Runtime::kClaudeCode))};
      m.project.id = "sha256:bench";
      m.project.path = "/work/app";
      if (!learning::detail::putMemory(*db, m)) std::abort();
    }
    if (!db->Exec("COMMIT")) std::abort();
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

void BM_OpenPerCall(benchmark::State& state) {
  const std::string path = TheCorpus().store.Path();
  for (auto _ : state) {
    auto db = learning::detail::readDB(path);
    if (!db || !*db) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenPerCall)->Unit(benchmark::kMillisecond);

void BM_ListPage(benchmark::State& state) {
  learning::ListQuery q;
  q.ProjectID = "sha256:bench";
  q.Limit = 25;
  q.Page = 3;
  for (auto _ : state) {
    auto list = TheCorpus().store.ListMemories(q);
    if (!list || list->size() != 25) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond);

void BM_TextSearchPage(benchmark::State& state) {
  learning::ListQuery q;
  q.ProjectID = "sha256:bench";
  q.Text = "Flaky  TEST";
  q.Limit = 25;
  q.Page = 2;
  for (auto _ : state) {
    auto list = TheCorpus().store.ListMemories(q);
    if (!list || list->size() != 25) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_TextSearchPage)->Unit(benchmark::kMillisecond);

}  // namespace
