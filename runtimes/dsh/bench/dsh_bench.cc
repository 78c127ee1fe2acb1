// DeepSeek Harness collector figures over stores the benchmark writes into a
// temporary folder: listing 1,000 sessions whose logs are zstd-framed (1 MB
// of content each, one frame per 64 KiB of lines), the decoding throughput
// of one compressed log of about 50 MB of content, the first pass over a
// plain log of about 50 MB (every record mapped, the events dropped by the
// sink) and the pass after one appended line. Each reports its time, the
// peak resident memory and how much the pass raised it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/dsh/store/collect.h"

namespace {

namespace bc = wispen::benchcollect;
namespace bm = wispen::benchmem;
namespace fs = std::filesystem;
namespace dsh = wispen::dshsession;

constexpr bc::ScratchStore kScratch{"dsh", "sessions"};

std::string Header(const std::string& id) {
  return R"({"type":"session","time":1782900000,"data":{"id":")" + id +
         R"(","cwd":"/home/dev/repo"}})"
         "\n"
         R"({"type":"session/title","data":{"title":"fix the build"}})"
         "\n"
         R"({"type":"request/header","data":{"header":{"config":{"model":"deepseek-v4"}}}})"
         "\n";
}

// One turn of four records: a prompt, a shell call and its result, a reply
// with usage.
std::string Turn(int n, const std::string& output) {
  const std::string id = std::to_string(n);
  return R"({"type":"user/message","time":1782900001,"data":{"text":"please run the build and fix what fails, step )" +
         id +
         R"("}})"
         "\n"
         R"({"type":"tool/call","data":{"callId":"c)" +
         id +
         R"(","name":"bash","arguments":{"command":"make -j4 all"}}})"
         "\n"
         R"({"type":"tool/result","data":{"callId":"c)" +
         id + R"(","output":")" + output +
         R"([exit code: 0]"}})"
         "\n"
         R"({"type":"assistant/message","data":{"content":[{"type":"text","text":"The build passes now."}],"usage":{"inputTokens":900,"outputTokens":40}}})"
         "\n";
}

std::string Content(const std::string& id, int64_t bytes) {
  const std::string output = wispen::benchcollect::CompileOutput();
  std::string s = Header(id);
  for (int t = 0; static_cast<int64_t>(s.size()) < bytes; ++t) s += Turn(t, output);
  return s;
}

// `content` as frames of about 64 KiB of whole lines.
std::string Frames(const std::string& content) {
  std::string out;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = std::min(content.size(), at + 65536);
    if (end < content.size()) end = content.find('\n', end) + 1;
    std::string buf(ZSTD_compressBound(end - at), '\0');
    buf.resize(ZSTD_compress(buf.data(), buf.size(), content.data() + at, end - at, 3));
    out += buf;
    at = end;
  }
  return out;
}

void BM_ListCompressedSessions(benchmark::State& state) {
  fs::path root = kScratch.Root("list");
  const std::string frames = Frames(Content("x", 1 << 20));
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = root / "sessions" / ("s" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "session.jsonl.zstd", std::ios::binary) << frames;
  }
  auto store = dsh::NewStore(root.string());
  state.counters["sessions"] = static_cast<double>(bc::TimeListing(state, *store));
  state.counters["log_compressed_kb"] = static_cast<double>(frames.size()) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_ListCompressedSessions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZstdDecode(benchmark::State& state) {
  fs::path root = kScratch.Root("decode");
  const std::string content = Content("big", 50 << 20);
  const fs::path dir = root / "sessions" / "big";
  fs::create_directories(dir);
  std::ofstream(dir / "session.jsonl.zstd", std::ios::binary) << Frames(content);
  auto store = dsh::NewStore(root.string());
  auto refs = store->List();
  const double before = bm::StatusMiB("VmRSS");
  bm::ResetPeak();
  int64_t records = 0;
  for (auto _ : state) {
    dsh::ReadStats stats;
    (void)store->Scan(
        refs->at(0), [&](dsh::Record&&) { return true; }, &stats);
    records = stats.Records;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
  state.counters["records"] = static_cast<double>(records);
  bc::ReportPeak(state, before);
  fs::remove_all(root);
}
BENCHMARK(BM_ZstdDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

fs::path PlainLog(const fs::path& root, int64_t* bytes) {
  const std::string content = Content("big", 50 << 20);
  const fs::path dir = root / "sessions" / "big";
  fs::create_directories(dir);
  std::ofstream(dir / "session.jsonl") << content;
  *bytes = static_cast<int64_t>(content.size());
  return dir / "session.jsonl";
}

void BM_FirstPassPlainLog(benchmark::State& state) {
  fs::path root = kScratch.Root("first");
  int64_t bytes = 0;
  PlainLog(root, &bytes);
  dsh::CollectOptions opts;
  opts.DSHHome = root.string();  // no cursor file: every pass is a first pass
  bc::TimeFirstPass(
      state, [](const auto& o) { return dsh::CollectOnce(o); }, opts, bytes, "log_mb", root);
}
BENCHMARK(BM_FirstPassPlainLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassAfterOneAppendedLine(benchmark::State& state) {
  fs::path root = kScratch.Root("append");
  int64_t bytes = 0;
  const fs::path log = PlainLog(root, &bytes);
  dsh::CollectOptions opts;
  opts.DSHHome = root.string();
  opts.StatePath = (root / "dsh.json").string();
  bc::TimePassesAfterAppendedLines(
      state, [](const auto& o) { return dsh::CollectOnce(o); }, opts, log,
      [](int n) {
        return R"({"type":"user/message","data":{"text":"one more )" + std::to_string(n) +
               R"("}})" "\n";
      },
      bytes, "log_mb", root);
}
BENCHMARK(BM_PassAfterOneAppendedLine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
