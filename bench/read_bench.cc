// Reading standard input and files: sys::ReadFd from a pipe that a writer
// thread fills, sys::ReadFile of a cached file, and the whole
// `cat FILE | wispen-devkit cat` pipeline of the built tool. Reports bytes
// per second; the goal is at least 1 GB/s from a pipe.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/sys/sys.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 200u << 20;

const std::string& Data() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 4096) % 26);
    return s;
  }();
  return data;
}

const fs::path& DataFile() {
  static const fs::path path = [] {
    char tmpl[] = "/tmp/wispen-read-bench-XXXXXX";
    static fs::path dir = ::mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    fs::path p = dir / "input.bin";
    std::ofstream(p, std::ios::binary) << Data();
    return p;
  }();
  return path;
}

void BM_ReadFdPipe(benchmark::State& state) {
  const std::string& data = Data();
  for (auto _ : state) {
    int p[2];
    if (::pipe(p) != 0) state.SkipWithError("pipe");
    std::thread writer([&] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n =
            ::write(p[1], data.data() + done, std::min<size_t>(data.size() - done, 1 << 20));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(p[1]);
    });
    auto got = wispen::sys::ReadFd(p[0], "pipe");
    writer.join();
    ::close(p[0]);
    if (!got || got->size() != data.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadFdPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFile(benchmark::State& state) {
  const fs::path& file = DataFile();
  for (auto _ : state) {
    auto got = wispen::sys::ReadFile(file);
    if (!got || got->size() != kSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool end to end, as a user pipes a file into it.
void BM_DevkitCatFromPipe(benchmark::State& state) {
  const fs::path& file = DataFile();
  std::string line = "cat '" + file.string() + "' | '" WISPEN_DEVKIT "' cat > /dev/null";
  for (auto _ : state) {
    int rc = std::system(line.c_str());
    if (rc != 0) state.SkipWithError("wispen-devkit cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DevkitCatFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same pipeline with the system's own cat at the end: what the pipe and
// the machine's fresh memory cost before any reading of ours.
void BM_PlainCatFromPipe(benchmark::State& state) {
  const fs::path& file = DataFile();
  std::string line = "cat '" + file.string() + "' | cat > /dev/null";
  for (auto _ : state) {
    int rc = std::system(line.c_str());
    if (rc != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainCatFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
