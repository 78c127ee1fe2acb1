// The JSON-with-comments editor on a 1 MB configuration document: every
// operation re-reads the whole text, and RemoveElements re-reads it after
// each element it removes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/jsonc/jsonc.h"

namespace {

namespace jsonc = wispen::jsonc;

// About 1 MB: servers with comments, nested objects and lists, tab indent.
const std::string& Document() {
  static const std::string* const kDoc = [] {
    auto* s = new std::string("// settings\n{\n\t\"servers\": {\n");
    for (int i = 0; s->size() < (1u << 20); ++i) {
      *s += "\t\t/* server " + std::to_string(i) + " */\n\t\t\"s" + std::to_string(i) +
            "\": {\n\t\t\t\"command\": \"run-" + std::to_string(i) +
            "\",\n\t\t\t\"args\": [\"--a\", \"--b\", 1, 2.5, true, null],\n\t\t\t\"env\": "
            "{\"K\": \"v\"} // why\n\t\t},\n";
    }
    *s += "\t\t\"last\": {}\n\t},\n\t\"inputs\": [{\"id\": \"x\"}, {\"id\": \"y\"}],\n}\n";
    return s;
  }();
  return *kDoc;
}

const jsonc::Value& Entry() {
  static const jsonc::Value* const kEntry = new jsonc::Value(
      jsonc::Ordered({jsonc::Field{"command", jsonc::String("w")},
                      jsonc::Field{"args", jsonc::List({jsonc::String("--x"), jsonc::Int(1)})}}));
  return *kEntry;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Document().size()));
}

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonc::Decode(Document()));
  SetBytes(state);
}
BENCHMARK(BM_Decode);

void BM_CheckPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonc::CheckPath(Document(), {"servers"}, "new"));
  SetBytes(state);
}
BENCHMARK(BM_CheckPath);

void BM_InsertMember(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(jsonc::InsertMember(Document(), {"servers"}, "new", Entry()));
  }
  SetBytes(state);
}
BENCHMARK(BM_InsertMember);

void BM_SetMember(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(jsonc::SetMember(Document(), {"servers"}, "s5000", Entry()));
  }
  SetBytes(state);
}
BENCHMARK(BM_SetMember);

void BM_RawMember(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonc::RawMember(Document(), {}, "servers"));
  SetBytes(state);
}
BENCHMARK(BM_RawMember);

void BM_RemoveMember(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(jsonc::RemoveMember(Document(), {"servers"}, "s5000", 0));
  }
  SetBytes(state);
}
BENCHMARK(BM_RemoveMember);

void BM_AppendElement(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(jsonc::AppendElement(Document(), {}, "inputs", Entry()));
  }
  SetBytes(state);
}
BENCHMARK(BM_AppendElement);

void BM_RemoveElements(benchmark::State& state) {
  const wispen::json::Value* want = nullptr;
  auto decoded = jsonc::Decode("{\"v\": {\"id\": \"x\"}}");
  want = decoded->Find("v");
  for (auto _ : state) {
    benchmark::DoNotOptimize(jsonc::RemoveElements(
        Document(), {}, "inputs", [&](const wispen::json::Value& v) { return v == *want; }, false));
  }
  SetBytes(state);
}
BENCHMARK(BM_RemoveElements);

// A list of 1,000 elements, every one removed: 1,000 re-reads of the text.
void BM_RemoveElementsThousand(benchmark::State& state) {
  std::string doc = "{\n  \"keep\": 1,\n  \"inputs\": [\n";
  for (int i = 0; i < 1000; ++i) {
    doc += "    {\"id\": \"wispen\", \"n\": " + std::to_string(i) + "}" + (i < 999 ? ",\n" : "\n");
  }
  doc += "  ]\n}\n";
  for (auto _ : state) {
    auto r = jsonc::RemoveElements(
        doc, {}, "inputs",
        [](const wispen::json::Value& v) {
          const wispen::json::Value* id = v.Find("id");
          return id != nullptr && id->text() == "wispen";
        },
        true);
    benchmark::DoNotOptimize(r);
  }
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_RemoveElementsThousand)->Unit(benchmark::kMillisecond);

}  // namespace
