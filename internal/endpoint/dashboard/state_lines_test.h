// Log lines the tests of the states kept beside the log write: records of
// a session at a time of 2026-03-01, as a channel recorded them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace wispen::endpoint::dashboard::state_lines {

// One log line: a record of `session` at 2026-03-01T`ts`Z.
inline std::string StateLine(const std::string& ts, const std::string& session, const std::string& action,
                             const std::string& method, const std::string& extra = "") {
  return R"({"timestamp":"2026-03-01T)" + ts + R"(Z","event":{"action":")" + action +
         R"("},"harness":{"name":"claude_code","collection_method":")" + method +
         R"("},"session":{"id":")" + session + R"("})" + (extra.empty() ? "" : "," + extra) + "}\n";
}

inline std::string Prompt(const std::string& ts, const std::string& session, const std::string& text,
                          const std::string& method = "hook") {
  return StateLine(ts, session, "prompt.submitted", method,
                   R"("prompt":{"text":")" + text + R"("},"content":{"text":")" + text + R"("})");
}

inline std::string Tool(const std::string& ts, const std::string& session, const std::string& call,
                        const std::string& method) {
  return StateLine(ts, session, "command.executed", method,
                   R"("tool":{"name":"Bash","call_id":")" + call +
                       R"("},"command":{"command":"ls -la"},"repository":"git@example.test:o/r.git")");
}

// Writes `first` over the start of `log` in place, its "third session"
// made "THIRD session": a log of the same size holding other bytes.
inline void EditInPlace(const std::filesystem::path& log, std::string first) {
  first.replace(first.find("third session"), 5, "THIRD");
  std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
  f.write(first.data(), static_cast<std::streamsize>(first.size()));
}

}  // namespace wispen::endpoint::dashboard::state_lines
