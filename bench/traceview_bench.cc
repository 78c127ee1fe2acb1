// The trace browser's View, which runs after every key: the list with 2,000
// traces loaded, and the detail of an event whose details run to 10,000
// lines (the pane draws one page of them, but the lines are built afresh on
// every draw). Target: each under 16 ms, one frame.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/endpoint/traceview/traceview.h"
#include "runtimes/catalog/catalog.h"

namespace mo = wispen::morvellanobserve;
namespace tv = wispen::endpoint::traceview;
namespace catalog = wispen::runtimes::catalog;

namespace {

tv::Model ListModel() {
  tv::Model m = tv::NewModel(nullptr);
  m.width = 120;
  m.height = 40;
  m.loading = false;
  for (int i = 0; i < 2000; ++i) {
    mo::TraceSummaryV1 t;
    t.id = "session:claude_code:s" + std::to_string(i);
    t.title = "Refactor the parser and fix the flaky integration test number " + std::to_string(i);
    t.updated_at = "2026-01-05T10:" + std::to_string(10 + i % 50) + ":00Z";
    t.harness.name = std::string(catalog::Harness(catalog::Runtime::kClaudeCode));
    t.event_count = 40;
    t.session = mo::TraceSessionV1{.id = "s", .working_directory = "/work/project"};
    m.traces.push_back(std::move(t));
  }
  m.totalMatched = 2000;
  m.selected = 1000;
  m.listOffset = 995;
  return m;
}

void BM_ViewList2000Traces(benchmark::State& state) {
  tv::Model m = ListModel();
  for (auto _ : state) benchmark::DoNotOptimize(tv::View(m));
}
BENCHMARK(BM_ViewList2000Traces)->Unit(benchmark::kMillisecond);

void BM_ViewDetail10000Lines(benchmark::State& state) {
  tv::Model m = ListModel();
  m.mode = tv::viewMode::kDetail;
  m.detail.trace = m.traces[1000];
  std::string text;
  for (int i = 0; i < 10000; ++i)
    text += "line " + std::to_string(i) + ": ok  \tgithub.com/acme/app/internal/parser  0.412s\n";
  for (int i = 1; i <= 5; ++i) {
    mo::TraceEventV1 e;
    e.number = i;
    e.type = "command";
    e.title = "go test ./...";
    e.command = mo::TraceCommandV1{.command = "go test ./..."};
    e.command->output = mo::TraceContentV1{.text = text};
    m.detail.events.push_back(std::move(e));
  }
  m.detail.range.total_events = m.detail.range.returned_events = 5;
  m.eventIndex = 2;
  m.detailScroll = 5000;
  for (auto _ : state) benchmark::DoNotOptimize(tv::View(m));
}
BENCHMARK(BM_ViewDetail10000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
