#pragma once
// Generated Claude Code transcripts for the collector and writer benchmarks:
// one prompt, one assistant turn with a tool call and usage, one tool result,
// repeated until each file holds its share of the set.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace wispen::bench {

// Size of a generated set: WISPEN_BENCH_MB megabytes (default 200).
inline int64_t TranscriptSetBytes() {
  const char* v = std::getenv("WISPEN_BENCH_MB");
  int64_t mb = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
  return mb * 1'000'000;
}

// Writes `files` transcripts s0.jsonl ... into dir/-w and returns the bytes
// written.
inline int64_t WriteClaudeTranscripts(const std::filesystem::path& dir, int files) {
  const std::string prompt =
      R"({"type":"user","uuid":"u-{F}-{N}","sessionId":"s{F}","cwd":"/w","timestamp":"2026-03-01T08:00:00.000Z","message":{"role":"user","content":"please run the build and fix what fails"}})";
  const std::string assistant =
      R"({"type":"assistant","uuid":"a-{F}-{N}","sessionId":"s{F}","requestId":"r-{N}","timestamp":"2026-03-01T08:00:01.000Z","message":{"id":"m-{F}-{N}","model":"claude-sonnet-4","usage":{"input_tokens":100,"output_tokens":40},"content":[{"type":"text","text":"Running it now."},{"type":"tool_use","id":"t-{F}-{N}","name":"Bash","input":{"command":"make -j4 all"}}]}})";
  const std::string result =
      R"({"type":"user","uuid":"r-{F}-{N}","sessionId":"s{F}","timestamp":"2026-03-01T08:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-{F}-{N}","content":"build finished with 0 errors and 3 warnings in 12.5 seconds"}]}})";
  const int64_t per_file = TranscriptSetBytes() / files;
  int64_t total = 0;
  std::filesystem::path project = dir / "-w";
  std::filesystem::create_directories(project);
  for (int f = 0; f < files; ++f) {
    std::ofstream out(project / ("s" + std::to_string(f) + ".jsonl"));
    int64_t size = 0;
    for (int n = 0; size < per_file; ++n) {
      for (const std::string* t : {&prompt, &assistant, &result}) {
        std::string line = *t;
        for (size_t at; (at = line.find("{N}")) != std::string::npos;) {
          line.replace(at, 3, std::to_string(n));
        }
        for (size_t at; (at = line.find("{F}")) != std::string::npos;) {
          line.replace(at, 3, std::to_string(f));
        }
        line += "\n";
        out << line;
        size += static_cast<int64_t>(line.size());
      }
    }
    total += size;
  }
  return total;
}

}  // namespace wispen::bench
