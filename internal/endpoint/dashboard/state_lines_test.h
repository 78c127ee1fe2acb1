// Log lines the tests of the states kept beside the log write: records of
// a session at a time of 2026-03-01, as a channel recorded them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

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

// What the tests of a kept view's state share: the log in the test's
// folder, appends to it, and the view's one state file, whose version
// follows its first line (Magic()).
class StateFileTest : public testutil::TempHomeTest {
 public:
  std::filesystem::path Dir() const { return TempDir(); }
  std::filesystem::path Log() const { return TempDir() / "runtime.jsonl"; }
  // The state files beside the log of the view named `view`.
  std::vector<std::filesystem::path> StatesOf(const std::string& view) const {
    std::vector<std::filesystem::path> out;
    const std::string prefix = "runtime.jsonl." + view + "-view-";
    for (const auto& e : std::filesystem::directory_iterator(Dir()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  // The view's one state; a path that does not exist when there is none.
  virtual std::filesystem::path State() const = 0;
  // The first line of the view's state files.
  virtual std::string Magic() const = 0;
  void Append(const std::string& text) const {
    std::ofstream out(Log(), std::ios::app | std::ios::binary);
    out << text;
  }
  void SetVersion(uint64_t version) const {
    std::string s = testutil::ReadFileOrDie(State());
    const std::string magic = Magic();
    ASSERT_EQ(s.rfind(magic, 0), 0u);
    ASSERT_LT(static_cast<unsigned char>(s[magic.size()]), 0x80);
    s[magic.size()] = static_cast<char>(version);
    std::ofstream(State(), std::ios::trunc | std::ios::binary) << s;
  }

 protected:
  std::filesystem::path OneOf(const std::vector<std::filesystem::path>& all) const {
    EXPECT_LE(all.size(), 1u);
    return all.empty() ? Dir() / "no-state" : all.front();
  }
};

// One way a kept view's state stops fitting: `change` makes it so.
template <class T>
struct Misfit {
  std::string name;
  std::function<void(T&)> change;
};

// The ways every kept view's state is made not to fit, after it was saved
// over the log `first`: the log replaced by one holding `appended`,
// truncated to `shorter`, edited in place; the state of an older version,
// cut short, not a state, another user's, writable by others, a link. The
// fixture T gives Log(), State(), Dir(), Append() and SetVersion().
template <class T>
std::vector<Misfit<T>> Misfits(const std::string& appended, const std::string& shorter,
                               const std::string& first) {
  namespace fs = std::filesystem;
  return {
      {"live log replaced",
       [appended](T& t) {
         // The file read is gone: a new live log of other records.
         fs::remove(t.Log());
         testutil::WriteFileOrDie(t.Log(), appended);
       }},
      {"truncated", [shorter](T& t) { testutil::WriteFileOrDie(t.Log(), shorter); }},
      {"edited in place",
       [first, appended](T& t) {
         EditInPlace(t.Log(), first);
         t.Append(appended);
       }},
      {"older version", [](T& t) { t.SetVersion(0); }},
      {"cut short",
       [](T& t) {
         std::string s = testutil::ReadFileOrDie(t.State());
         s.resize(s.size() - 3);
         std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
       }},
      {"not a state", [](T& t) { std::ofstream(t.State(), std::ios::trunc) << "{\"version\": 1}"; }},
      {"another user's", [](T& t) { ASSERT_EQ(::chown(t.State().c_str(), 12345, 12345), 0); }},
      {"writable by others", [](T& t) { ::chmod(t.State().c_str(), 0622); }},
      {"a link",
       [](T& t) {
         const fs::path state = t.State();
         fs::rename(state, t.Dir() / "elsewhere.state");
         fs::create_symlink(t.Dir() / "elsewhere.state", state);
       }},
  };
}

// Changes made to a saved state between its hash pass and its decoding,
// which the reader must not trust: a byte flipped in place (at
// `flip_at(size)`), the file cut to `cut_to` bytes, and made readable by
// others.
struct StateChange {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
};
inline std::vector<StateChange> ChangesBetweenReadings(std::function<size_t(size_t)> flip_at,
                                                       off_t cut_to) {
  return {
      {"a byte of the body changed in place",
       [flip_at](const std::filesystem::path& p) {
         std::string s = testutil::ReadFileOrDie(p);
         const size_t at = flip_at(s.size());
         ASSERT_LT(at, s.size());
         s[at] = static_cast<char>(s[at] ^ 0x01);
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write(s.data(), s.size());
       }},
      {"cut short",
       [cut_to](const std::filesystem::path& p) { ASSERT_EQ(::truncate(p.c_str(), cut_to), 0); }},
      {"made readable by others", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0644); }},
  };
}

}  // namespace wispen::endpoint::dashboard::state_lines
