// A collector for the fuzz targets that drive its receivers in-process: no
// listener bound, its runtime log (and the ingest socket's) in a private
// folder, every signal's pipeline defined, answers written at once.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/otelcol/otelcol.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::fuzz::collector {

namespace fs = std::filesystem;

// The private folder of the whole run.
inline const fs::path& Base() {
  static const fs::path base = [] {
    fs::path b = RunFolder("collector");
    fs::create_directories(b / "home");
    ::setenv("HOME", (b / "home").c_str(), 1);
    return b;
  }();
  return base;
}

inline fs::path LogPath() { return Base() / "runtime.jsonl"; }

// The collector, started on first use and kept for the run.
inline otelcol::Collector& Instance() {
  static otelcol::Collector* c = [] {
    otelcol::Settings s;
    s.log_path = LogPath().string();
    s.http_loopback_auth = true;
    s.http_max_body_bytes = 1 << 20;
    s.batch_timeout = std::chrono::milliseconds(1);
    s.ingest_log_path = s.log_path;
    for (otelcol::Pipeline* p : {&s.logs, &s.metrics, &s.traces}) {
      p->defined = true;
      p->memory_limiter = true;
      p->batch = true;
    }
    s.logs.claude_api_body = true;
    auto started = otelcol::Collector::Start(s, "0.0.0-fuzz");
    if (!started) std::abort();
    // Kept until the process ends: its threads answer every iteration.
    return started->release();
  }();
  return *c;
}

// The runtime log is whole lines, each an event; it is emptied afterwards.
inline void CheckAndClearLog() {
  const fs::path log = LogPath();
  std::string text;
  {
    std::ifstream f(log, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  WISPEN_FUZZ_REQUIRE(text.empty() || text.back() == '\n');
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    WISPEN_FUZZ_REQUIRE(end != std::string::npos);
    auto e = morvellanobserve::UnmarshalEvent(std::string_view(text).substr(start, end - start));
    WISPEN_FUZZ_REQUIRE(e.has_value());
    start = end + 1;
  }
  std::ofstream(log, std::ios::binary | std::ios::trunc).flush();
}

}  // namespace wispen::fuzz::collector
