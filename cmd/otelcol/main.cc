// wispen-otelcol: the endpoint collector. `components` lists what it is built
// with, `--version` prints its version, `--config PATH` runs it until SIGTERM
// or SIGINT, then writes what is batched and exits 0.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/otelcol/otelcol.h"
#include "lib/sys/sys.h"

#ifndef WISPEN_OTELCOL_VERSION
#define WISPEN_OTELCOL_VERSION "0.0.0-dev"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: wispen-otelcol --config PATH\n"
    "       wispen-otelcol components\n"
    "       wispen-otelcol --version\n";

int Fail(std::string_view message) {
  fmt::print(stderr, "Error: {}\n", message);
  return 1;
}

int Run(const std::string& config_path) {
  auto text = wispen::sys::ReadFile(config_path);
  if (!text) return Fail(fmt::format("read the collector config: {}", text.error().Message()));
  auto settings = wispen::otelcol::ParseSettings(*text);
  if (!settings) return Fail(settings.error().Message());

  // The stop signals are taken synchronously by this thread, so every other
  // thread the collector starts inherits them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Request bodies and their decoding come and go in large blocks: taken
  // from the system with mmap and handed back when freed, and few arenas
  // per process, the memory a burst took is given back after it.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 2);

  auto collector = wispen::otelcol::Collector::Start(*settings, WISPEN_OTELCOL_VERSION);
  if (!collector) return Fail(collector.error().Message());
  fmt::print(stderr, "{} {}: everything is ready; begin running and processing data\n",
             wispen::otelcol::kProgram, WISPEN_OTELCOL_VERSION);
  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print(stderr, "{}: received signal {}, shutting down\n", wispen::otelcol::kProgram, sig);
  if (auto st = (*collector)->Shutdown(); !st) return Fail(st.error().Message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "components") {
      fmt::print("{}", wispen::otelcol::ComponentsYAML(WISPEN_OTELCOL_VERSION));
      return 0;
    }
    if (arg == "--version" || arg == "version" || arg == "-v") {
      fmt::print("{} version {}\n", wispen::otelcol::kProgram, WISPEN_OTELCOL_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
      continue;
    }
    if (arg.starts_with("--config=")) {
      config = std::string(arg.substr(9));
      continue;
    }
    return Fail(fmt::format("unknown argument {:?}\n{}", arg, kUsage));
  }
  if (config.empty()) return Fail(fmt::format("no --config given\n{}", kUsage));
  return Run(config);
}
