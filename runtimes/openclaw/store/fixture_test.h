// Session stores written by the tests, and event ids computed without the
// collector's own code.
#pragma once


#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/sessionsync/uuid5_test.h"

namespace wispen::openclawsession::fixture {

namespace fs = std::filesystem;

inline void Write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void Append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Sets the file's modification time (seconds since 1970).
inline void Touch(const fs::path& path, int64_t unix_seconds) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                                std::chrono::seconds(unix_seconds)}));
}

// A session of a header (cwd /w), a user prompt, and an assistant message
// with a text, an exec call with its result and usage.
inline constexpr std::string_view kSession =
    R"({"type":"session","id":"s1","cwd":"/w","timestamp":"2026-01-02T03:04:05Z"})"
    "\n"
    R"({"type":"message","id":"m1","timestamp":"2026-01-02T03:04:06Z","message":{"role":"user","content":"hello"}})"
    "\n"
    R"({"type":"message","id":"m2","timestamp":"2026-01-02T03:04:07Z","message":{"role":"assistant","model":"anthropic/Claude-X",)"
    R"("content":[{"type":"text","text":"[[reply_to_current]] hi"},)"
    R"({"type":"toolCall","id":"c1","name":"exec","arguments":"{\"command\":\"ls\"}"},)"
    R"({"type":"toolResult","callId":"c1","output":{"exit_code":2.0,"stdout":"x"}}],)"
    R"("usage":{"input":10,"output":5}}})"
    "\n";

// The session file of the fixture under the state directory `dir`.
inline fs::path SessionFile(const fs::path& dir, std::string_view profile = "main",
                            std::string_view name = "s1.jsonl") {
  return dir / "agents" / std::string(profile) / "sessions" / std::string(name);
}

// The version-5 UUID of `key` under the collector's namespace, from SHA-1.
inline std::string EventID(std::string_view key) {
  static constexpr uint8_t kNS[16] = {0xb2, 0x10, 0x5c, 0xde, 0x15, 0x31, 0x42, 0x8f,
                                      0x94, 0x4c, 0x70, 0xa4, 0xe1, 0x0f, 0xc8, 0x42};
  return sessionsync::testsupport::HandUuid5(kNS, key);
}

}  // namespace wispen::openclawsession::fixture
