// The redaction hot paths: the needle scan over text without needles and over
// text dense with secrets, and one rule pass over the dense text.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_needle_list.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace {

using namespace wispen::morvellanobserve;  // NOLINT: benchmark brevity

std::string Prose(size_t n) {
  const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123\n";
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

std::string Dense(size_t n) {
  const std::string block =
      "export API_TOKEN=abc123def456 && curl -H 'Authorization: Bearer abc.def' https://x\n"
      "key sk-abcdefghijklmnopqrstuvwx ghp_abcdefghijklmnopqrstuvwxyz0123456789 done\n"
      "{\"password\": \"hunter2\", \"x\": 1} postgres://user:pw@db/x AKIAABCDEFGHIJKLMNOP\n";
  std::string s;
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

void BM_NeedleScanNoNeedle(benchmark::State& state) {
  std::string text = Prose(static_cast<size_t>(state.range(0)));
  const auto& scanner = *sharedRedactEngine().scanner;
  std::vector<redactHit> hits;
  idSet found;
  for (auto _ : state) {
    scanner.scan(text, hits, found);
    benchmark::DoNotOptimize(hits.data());
  }
  if (!hits.empty()) state.SkipWithError("the prose holds a needle");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NeedleScanNoNeedle)->Arg(1 << 20)->Arg(2 << 20);

void BM_NeedleScanDense(benchmark::State& state) {
  std::string text = Dense(static_cast<size_t>(state.range(0)));
  const auto& scanner = *sharedRedactEngine().scanner;
  std::vector<redactHit> hits;
  idSet found;
  for (auto _ : state) {
    scanner.scan(text, hits, found);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NeedleScanDense)->Arg(64 << 10);

// Texts a hook's payload holds without a needle: an edit's code lines (as
// the hook benchmark's 4 KiB Edit), a diff, and prose.
std::string NeedleFreeText(int64_t kind, size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    if (kind == 0) {
      s += "value_" + std::to_string(i) + " = compute(" + std::to_string(i + 1) + ")\n";
    } else if (kind == 1) {
      s += "@@ -" + std::to_string(i) + ",7 +" + std::to_string(i) +
           ",8 @@ int main(int argc, char** argv) {\n-  return run(argc, argv);\n+  "
           "return run(argc, argv, nullptr);\n";
    } else {
      s += "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123\n";
    }
  }
  s.resize(n);
  return s;
}

// The needle-free shortcut (whether a text may hold a needle at all) over
// text without one: the plain search, the same run's baseline, against the
// one that looks at 32 places at a time.
void NeedleFreeShortcut(benchmark::State& state, bool wide) {
  const std::string text = NeedleFreeText(state.range(0), static_cast<size_t>(state.range(1)));
  if (mayHoldRedactNeedle(text)) state.SkipWithError("the text holds a needle");
  for (auto _ : state) {
    bool may = wide ? detail::mayHoldNeedleWide(text) : mayHoldRedactNeedle(text);
    benchmark::DoNotOptimize(may);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
void BM_NeedleFreePlain(benchmark::State& state) { NeedleFreeShortcut(state, false); }
void BM_NeedleFreeWide(benchmark::State& state) { NeedleFreeShortcut(state, true); }
// Kind 0: code lines, 1: a diff, 2: prose; 4 KiB and 256 KiB.
BENCHMARK(BM_NeedleFreePlain)->ArgsProduct({{0, 1, 2}, {4 << 10, 256 << 10}});
BENCHMARK(BM_NeedleFreeWide)->ArgsProduct({{0, 1, 2}, {4 << 10, 256 << 10}});

// Every rule of the table applied in turn over one gate, as a redaction pass
// does: the text is scanned again only after a rule changed it.
void BM_AllRulesDense(benchmark::State& state) {
  std::string text = Dense(static_cast<size_t>(state.range(0)));
  const auto& rules = redactionRules();
  auto& engine = sharedRedactEngine();
  for (auto _ : state) {
    std::string t = text;
    redactGate gate(t, true, engine);
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!gate.holds(*rules[i].needles)) continue;
      std::string next = apply(gate, rules[i], *engine.rules[i]);
      if (next != t) {
        t = std::move(next);
        gate.setText(t);
      }
    }
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllRulesDense)->Arg(64 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);

// One rule of the table over the dense text, by row.
void BM_OneRuleDense(benchmark::State& state) {
  std::string text = Dense(64 << 10);
  const auto& rule = redactionRules()[static_cast<size_t>(state.range(0)) - 1];
  for (auto _ : state) {
    std::string t = applyRuleGated(rule, text);
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_OneRuleDense)->DenseRange(1, 69)->Unit(benchmark::kMicrosecond);

// The gated pass over prose: every gate refuses, so only the scan is paid.
void BM_AllRulesNoNeedle(benchmark::State& state) {
  std::string text = Prose(static_cast<size_t>(state.range(0)));
  const auto& rules = redactionRules();
  for (auto _ : state) {
    redactGate gate(text, true, sharedRedactEngine());
    int held = 0;
    for (const auto& r : rules) held += gate.holds(*r.needles);
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllRulesNoNeedle)->Arg(1 << 20)->Arg(2 << 20);

// One rule over the dense text: the seeded machine from its needle hits
// against the whole-text pattern run.
void BM_SeededRule(benchmark::State& state) {
  std::string text = Dense(64 << 10);
  const auto& rule = redactionRules()[static_cast<size_t>(state.range(0)) - 1];
  auto& engine = sharedRedactEngine();
  for (auto _ : state) {
    redactGate gate(text, true, engine);
    const auto& hits = gate.scan();
    redactSlot& slot = *engine.rules[static_cast<size_t>(state.range(0)) - 1];
    slot.prepare(rule);
    redactPlaces seeds(rule, engine, text, hits,
                       engine.setMasks[static_cast<size_t>(rule.needles->id)], slot.boundary);
    int n = 0;
    redactProgramFor(rule.expr).all(text, seeds, [&](const wispen::regex::Match&) {
      ++n;
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 10));
}
BENCHMARK(BM_SeededRule)->Arg(12)->Arg(36)->Unit(benchmark::kMillisecond);

void BM_WholeTextRule(benchmark::State& state) {
  std::string text = Dense(64 << 10);
  const auto& rule = redactionRules()[static_cast<size_t>(state.range(0)) - 1];
  for (auto _ : state) {
    auto all = rule.pattern().FindAllSubmatchIndex(text);
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 10));
}
BENCHMARK(BM_WholeTextRule)->Arg(12)->Arg(36)->Unit(benchmark::kMillisecond);

}  // namespace
