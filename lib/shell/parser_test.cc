// Runs the parser cases of testdata/parser/*.txt. Each case is
//
//   === name
//   the input (one or more lines, joined with newlines)
//   --- tree            (or: --- error)
//   the expected Dump of the tree  (or: "incomplete OFFSET" / "error OFFSET")
//
// With WISPEN_UPDATE_TESTDATA=1 the expected parts are rewritten from what
// the parser gives, for review in the diff.
#include "lib/shell/parser.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/shell/dump.h"

namespace wispen::shell {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string kind;  // "tree" or "error"
  std::string expected;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<Case> ReadCases(const std::string& text) {
  std::vector<Case> out;
  Case* cur = nullptr;
  int section = 0;  // 1 input, 2 expected
  for (const std::string& line : Lines(text)) {
    if (line.rfind("=== ", 0) == 0) {
      out.push_back({line.substr(4), "", "", ""});
      cur = &out.back();
      section = 1;
      continue;
    }
    if (cur == nullptr) continue;
    if (line.rfind("--- ", 0) == 0) {
      cur->kind = line.substr(4);
      section = 2;
      continue;
    }
    std::string& dest = section == 1 ? cur->input : cur->expected;
    if (section == 1 && !dest.empty()) dest += '\n';
    dest += line;
    if (section == 2) dest += '\n';
  }
  return out;
}

std::string Actual(const std::string& input, std::string& kind) {
  ParseResult r = Parse(input);
  if (r.error) {
    kind = "error";
    return fmt::format("{} {}\n", r.error->incomplete ? "incomplete" : "error", r.error->offset);
  }
  kind = "tree";
  return Dump(r.file.get());
}

std::string Render(const std::vector<Case>& cases) {
  std::string out;
  for (const Case& c : cases) {
    out += "=== " + c.name + "\n" + c.input + "\n--- " + c.kind + "\n" + c.expected + "\n";
  }
  return out;
}

TEST(ParserCases, Files) {
  namespace fs = std::filesystem;
  bool update = std::getenv("WISPEN_UPDATE_TESTDATA") != nullptr;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(WISPEN_TESTDATA_DIR) / "parser")) {
    if (e.path().extension() == ".txt") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<Case> cases = ReadCases(buf.str());
    for (Case& c : cases) {
      std::string kind;
      std::string got = Actual(c.input, kind);
      std::string want = c.expected;
      while (want.size() >= 2 && want.substr(want.size() - 2) == "\n\n") want.pop_back();
      if (update) {
        c.kind = kind;
        c.expected = got;
        continue;
      }
      EXPECT_EQ(kind, c.kind) << file.filename() << ": " << c.name;
      EXPECT_EQ(got, want) << file.filename() << ": " << c.name << "\ninput: " << c.input;
    }
    if (update) std::ofstream(file) << Render(cases);
  }
}

// Every prefix of a few tricky lines parses or fails without crashing, and
// an incomplete error always points inside the text.
TEST(Parser, EveryPrefixTerminates) {
  const std::string lines[] = {
      "for f in $(ls *.txt); do cat \"$f\" | grep -v '^#' >> out.log 2>&1; done",
      "if [[ -f x ]]; then echo \"${a:-$(date +%s)}\" <<<\"$b\"; elif true; then :; else (cd /; "
      "ls); fi",
      "case $x in a|b) echo `id`;; *) f() { echo $((1+2)); };; esac",
      "cat <<EOF | sh\necho $HOME\nEOF\nexport A=1 B=(x y); declare -a c",
  };
  for (const std::string& line : lines) {
    for (size_t n = 0; n <= line.size(); ++n) {
      ParseResult r = Parse(std::string_view(line).substr(0, n));
      if (r.error) {
        EXPECT_LE(r.error->offset, n) << line.substr(0, n);
      } else {
        EXPECT_NE(r.file, nullptr);
      }
    }
  }
}

TEST(Parser, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "$(";
  ParseResult r = Parse(deep);
  ASSERT_TRUE(r.error);
  std::string sub;
  for (int i = 0; i < 1000; ++i) sub += "( ";
  r = Parse(sub + "x" + std::string(1000, ')'));
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->incomplete);
}

}  // namespace
}  // namespace wispen::shell
