// Helpers the hook handler's process-level tests share: running a shell line
// with a given standard input, and reading a runtime log back as JSON lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::proctest {

inline const std::string kDevkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";

// `s` as one POSIX single-quoted shell word.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a shell line with `input` on standard input.
inline Ran Shell(const std::filesystem::path& scratch, const std::string& line,
                 const std::string& input) {
  std::filesystem::create_directories(scratch);
  testutil::WriteFileOrDie(scratch / "in", input);
  ::chmod((scratch / "in").c_str(), 0644);
  const std::string full = "(" + line + ") <" + Q((scratch / "in").string()) + " >" +
                           Q((scratch / "out").string()) + " 2>" + Q((scratch / "err").string());
  Ran r;
  int st = std::system(full.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::ReadFileOrDie(scratch / "out");
  r.err = testutil::ReadFileOrDie(scratch / "err");
  return r;
}

// The lines of a log decoded; a line that does not decode or a last line
// without its line feed fails the test.
inline std::vector<json::Value> Lines(const std::filesystem::path& path) {
  std::vector<json::Value> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = testutil::ReadFileOrDie(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "last line without its line feed";
    auto v = json::Parse(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(v.has_value()) << text.substr(start, 200);
    if (v) out.push_back(*v);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The member at `keys` as text: a string as is, anything else encoded, a
// missing member as "".
inline std::string Text(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (auto k : keys) {
    if (!p->is_object() || (p = p->Find(k)) == nullptr) return "";
  }
  return p->is_string() ? p->text() : json::Encode(*p);
}

}  // namespace wispen::hookhandler::proctest
