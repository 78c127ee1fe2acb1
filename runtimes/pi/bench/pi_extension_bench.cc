// Time from a host event to the hook handler's exit for one Pi payload: the
// rendered Pi extension runs under Node with a fake host, and each iteration
// fires one "tool_result" and waits until the extension's awaited send (one
// wispen-hooks process, writing to a scratch runtime log) has finished.
// Node's own start-up is outside the measured loop.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtimes/pi/install/pi.h"

namespace {

namespace fs = std::filesystem;
namespace eh = wispen::endpoint::hooks;

constexpr const char* kDriver = R"js(
import { createInterface } from "node:readline";
const mod = await import(process.argv[2]);
const handlers = new Map();
mod.default({ on: (name, fn) => handlers.set(name, fn) });
const ctx = {
  cwd: process.argv[3],
  model: { provider: "bench", id: "m" },
  sessionManager: { getSessionId: () => "bench-session" },
};
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  await handlers.get("tool_result")({
    type: "tool_result",
    toolName: "bash",
    toolCallId: "call-" + line,
    input: { command: "ls -la" },
    content: [{ type: "text", text: "total 0" }],
    isError: false,
  }, ctx);
  process.stdout.write("done\n");
}
)js";

struct Driver {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

Driver StartDriver(const fs::path& dir) {
  Driver d;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return d;
  d.pid = ::fork();
  if (d.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string driver = (dir / "driver.mjs").string();
    const std::string ext = "file://" + (dir / "wispen.mjs").string();
    const std::string cwd = dir.string();
    ::execlp("node", "node", driver.c_str(), ext.c_str(), cwd.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  d.to = in[1];
  d.from = out[0];
  return d;
}

bool RoundTrip(const Driver& d, int n) {
  const std::string line = std::to_string(n) + "\n";
  if (::write(d.to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char buf[5];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::read(d.from, buf + got, sizeof buf - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return std::string(buf, sizeof buf) == "done\n";
}

void BM_PiEventToHandlerExit(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("wispen-pi-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  auto text = eh::PiExtension().render(std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks",
                                       (dir / "logs" / "runtime.jsonl").string(),
                                       (dir / "config.json").string());
  if (!text) {
    state.SkipWithError(text.error().Message().c_str());
    return;
  }
  std::ofstream(dir / "wispen.mjs") << *text;
  std::ofstream(dir / "driver.mjs") << kDriver;
  Driver d = StartDriver(dir);
  if (d.pid < 0) {
    state.SkipWithError("could not start node");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    if (!RoundTrip(d, ++n)) {
      state.SkipWithError("the extension did not answer");
      break;
    }
  }
  ::close(d.to);
  ::close(d.from);
  int status = 0;
  ::waitpid(d.pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PiEventToHandlerExit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
