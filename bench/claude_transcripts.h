#pragma once
// Generated Claude Code transcripts for the collector and writer benchmarks:
// one prompt, one assistant turn with a tool call and usage, one tool result,
// repeated until each file holds its share of the set.

#include <cstdint>
#include <cstdio>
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

namespace wispen::bench {

// A like history of Claude Code sessions under dir/-w/: `sessions`
// transcripts of about `bytes` in all, each a run of turns of a prompt, an
// assistant response streamed as three lines that share their message id,
// request id and usage (a text block, a thinking block, a tool call), and
// the tool's result, with current models, cache reads and writes, and times
// spread over thirty days. Returns the bytes written.
inline int64_t WriteClaudeHistory(const std::filesystem::path& dir, int sessions, int64_t bytes) {
  static const char* const kModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                        "claude-haiku-4-5-20251001"};
  std::filesystem::path project = dir / "-w";
  std::filesystem::create_directories(project);
  const int64_t per_session = bytes / sessions;
  const std::string filler =
      "The build failed in the parser module because the tokenizer does not handle nested quotes; "
      "I will adjust the state machine, add a regression test and run the full suite again. ";
  int64_t total = 0;
  for (int s = 0; s < sessions; ++s) {
    std::ofstream out(project / ("session-" + std::to_string(s) + ".jsonl"), std::ios::binary);
    const std::string sid = "5e55" + std::to_string(100000 + s) + "-aaaa-bbbb-cccc-000000000000";
    const char* model = kModels[s % 3];
    int64_t size = 0;
    for (int n = 0; size < per_session; ++n) {
      const int64_t t = int64_t{s} * 5000 + n * 7;
      char ts[40];
      std::snprintf(ts, sizeof ts, "2026-02-%02d T%02d:%02d:%02d.%03dZ", 1 + static_cast<int>((t / 3600 / 24 + s) % 28),
                    static_cast<int>(t / 3600 % 24), static_cast<int>(t / 60 % 60), static_cast<int>(t % 60),
                    static_cast<int>(n % 1000));
      std::string when(ts);
      when.erase(when.find(' '), 1);
      const std::string id = std::to_string(s) + "-" + std::to_string(n);
      const std::string text = filler.substr(0, static_cast<size_t>(40 + (n * 37) % 160));
      const std::string usage = "{\"input_tokens\":" + std::to_string(3 + n % 40) +
                                ",\"cache_creation_input_tokens\":" + std::to_string(200 + (n * 13) % 900) +
                                ",\"cache_read_input_tokens\":" + std::to_string(15000 + (n * 101) % 40000) +
                                ",\"output_tokens\":" + std::to_string(20 + (n * 7) % 600) +
                                ",\"service_tier\":\"standard\"}";
      std::string lines;
      lines += "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/w\","
               "\"sessionId\":\"" + sid + "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"type\":\"user\","
               "\"message\":{\"role\":\"user\",\"content\":\"" + text + "\"},\"uuid\":\"u-" + id +
               "\",\"timestamp\":\"" + when + "\"}\n";
      const char* blocks[] = {"{\"type\":\"thinking\",\"thinking\":\"", "{\"type\":\"text\",\"text\":\"",
                              "{\"type\":\"tool_use\",\"id\":\"toolu_"};
      for (int b = 0; b < 3; ++b) {
        std::string content = blocks[b];
        if (b < 2) {
          content += text + "\"}";
        } else {
          content += id + "\",\"name\":\"Bash\",\"input\":{\"command\":\"make -j8 test && ./run " +
                     std::to_string(n) + "\",\"description\":\"Run the tests\"}}";
        }
        lines += "{\"parentUuid\":\"u-" + id + "\",\"isSidechain\":false,\"userType\":\"external\","
                 "\"cwd\":\"/home/dev/w\",\"sessionId\":\"" + sid + "\",\"version\":\"2.0.14\","
                 "\"gitBranch\":\"main\",\"message\":{\"id\":\"msg_" + id + "\",\"type\":\"message\","
                 "\"role\":\"assistant\",\"model\":\"" + model + "\",\"content\":[" + content +
                 "],\"stop_reason\":null,\"usage\":" + usage + "},\"requestId\":\"req_" + id +
                 "\",\"type\":\"assistant\",\"uuid\":\"a-" + id + "-" + std::to_string(b) +
                 "\",\"timestamp\":\"" + when + "\"}\n";
      }
      lines += "{\"parentUuid\":\"a-" + id + "-2\",\"isSidechain\":false,\"userType\":\"external\","
               "\"cwd\":\"/home/dev/w\",\"sessionId\":\"" + sid + "\",\"version\":\"2.0.14\","
               "\"gitBranch\":\"main\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":["
               "{\"tool_use_id\":\"toolu_" + id + "\",\"type\":\"tool_result\",\"content\":\"ok " + text +
               "\",\"is_error\":false}]},\"uuid\":\"r-" + id + "\",\"timestamp\":\"" + when +
               "\",\"toolUseResult\":{\"stdout\":\"ok\",\"stderr\":\"\",\"interrupted\":false}}\n";
      out << lines;
      size += static_cast<int64_t>(lines.size());
    }
    total += size;
  }
  return total;
}

}  // namespace wispen::bench
