// `wispen traces` on a real terminal, used as a person would: tmux runs the
// built executable, send-keys types and capture-pane reads the screen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"
#include "lib/testutil/tmux.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class TmuxTracesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(TempDir());
    auto line = [](const char* session, const char* hms, const std::string& text) {
      return fmt::format(
                 R"({{"timestamp":"2026-01-05T{}Z","event":{{"action":"prompt.submitted"}},"harness":{{"name":"claude_code"}},"session":{{"id":"{}"}},"prompt":{{"text":"{}"}}}})",
                 hms, session, text) +
             "\n";
    };
    log_ = TempDir() / "runtime.jsonl";
    testutil::WriteFileOrDie(
        log_, line("a", "10:00:00", "Fix flaky CI") + line("b", "10:05:00", "Write the README") +
                  line("c", "10:10:00", R"(retitle \u001b]2;PWNED\u0007 here)"));
  }

  std::string Tmux(const std::string& args) { return tmux_.Run(args); }
  std::string Screen() { return tmux_.Screen(); }
  template <class F>
  bool WaitUntil(const std::string& what, F ok) {
    return tmux_.WaitUntil(what, ok);
  }
  bool WaitFor(const std::string& text) { return tmux_.WaitFor(text); }
  void Keys(const std::string& keys) { Tmux("send-keys -t t " + keys); }

  testutil::TmuxServer tmux_{testutil::TmuxSocketName("wispen-traces"), "capture-pane -p -t t"};
  fs::path log_;
};

TEST_F(TmuxTracesTest, BrowseSearchOpenFilterResizeAndQuit) {
  const fs::path dir = TempDir();
  testutil::WriteFileOrDie(
      dir / "run.sh",
      fmt::format("stty -a | tail -n +2 > '{0}/before.txt'\n"
                  "env -u CI -u WISPEN_HISTORY_DB HOME='{1}' TZ=UTC TERM=xterm-256color "
                  "WISPEN_TELEMETRY=0 '{2}/cmd/wispen' traces --log-path '{3}'\n"
                  "echo \"rc=$?\" > '{0}/rc.tmp'\n"
                  "stty -a | tail -n +2 > '{0}/after.txt'\n"
                  "mv '{0}/rc.tmp' '{0}/rc.txt'\n"
                  "exec sleep 120\n",
                  dir.string(), Home().string(), WISPEN_BINARY_DIR, log_.string()));
  Tmux(fmt::format("new-session -d -s t -x 100 -y 30 \"sh '{}/run.sh'\"", dir.string()));

  // The history offer comes first; a digit answers it at once.
  ASSERT_TRUE(WaitFor("Keep a local history of your agent sessions?"));
  Keys("2");

  ASSERT_TRUE(WaitFor("W I S P E N   T R A C E S"));
  ASSERT_TRUE(WaitFor("3 traces · ↑/↓ move"));
  std::string screen = Screen();
  EXPECT_NE(screen.find("  Mon, Jan 5\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  ❯ 10:10 AM"), std::string::npos) << screen;
  EXPECT_NE(screen.find("retitle \\x1b]2;PWNED\\x07 here"), std::string::npos) << screen;
  EXPECT_EQ(Tmux("display-message -p -t t '#{pane_title}'").find("PWNED"), std::string::npos);

  Keys("/");
  ASSERT_TRUE(WaitFor("Search › █"));
  Keys("-l flaky");
  Keys("Enter");
  ASSERT_TRUE(WaitFor("Search: flaky  (c clear)"));
  ASSERT_TRUE(WaitFor("1 traces · "));
  EXPECT_NE(Screen().find("  ❯ 10:00 AM  Fix flaky CI"), std::string::npos) << Screen();

  Keys("Enter");
  ASSERT_TRUE(WaitFor("Claude Code · local · Mon, Jan 5 2026 10:00:00 · filter: all"));
  EXPECT_NE(Screen().find("❯ #1    10:00:00 user_message     prompt.submitted"), std::string::npos) << Screen();
  Keys("3");
  ASSERT_TRUE(WaitFor("filter: tools"));
  ASSERT_TRUE(WaitFor("No events match this filter."));
  Keys("Escape");
  ASSERT_TRUE(WaitFor("Search: flaky  (c clear)"));
  EXPECT_NE(Screen().find("  ❯ 10:00 AM  Fix flaky CI"), std::string::npos) << Screen();

  // A narrower window lays the list out again: a rule of 60 - 4.
  Tmux("resize-window -t t -x 60 -y 20");
  std::string rule = "  ";
  for (int i = 0; i < 56; ++i) rule += "─";
  ASSERT_TRUE(WaitFor(rule + "\n"));

  Keys("q");
  const fs::path rc = dir / "rc.txt";
  ASSERT_TRUE(WaitUntil("the exit status", [&](const std::string&) { return fs::exists(rc); }));
  EXPECT_EQ(testutil::ReadFileOrDie(rc), "rc=0\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "after.txt"),
            testutil::ReadFileOrDie(dir / "before.txt"));
  EXPECT_EQ(Tmux("display-message -p -t t '#{pane_title}'").find("PWNED"), std::string::npos);
}

// The display width of a captured line: one column per code point (the
// browser draws no wide characters).
size_t TmuxLineColumns(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The lines of a captured screen.
std::vector<std::string> TmuxScreenLines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A session both channels recorded, at 80×24 with NO_COLOR set: each tool call
// is one row of the trace, no line is wider than the terminal and nothing is
// coloured.
TEST_F(TmuxTracesTest, AFoldedSessionAt80x24WithoutColour) {
  const fs::path dir = TempDir();
  testutil::WriteFileOrDie(log_, testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                                         "/pkg/morvellanobserve/fold/testdata/channel_fold/claude_code.jsonl"));
  testutil::WriteFileOrDie(
      dir / "run.sh",
      fmt::format("env -u CI -u WISPEN_HISTORY_DB HOME='{0}' TZ=UTC TERM=xterm-256color NO_COLOR=1 "
                  "WISPEN_TELEMETRY=0 '{1}/cmd/wispen' traces --log-path '{2}'\n"
                  "exec sleep 120\n",
                  Home().string(), WISPEN_BINARY_DIR, log_.string()));
  Tmux(fmt::format("new-session -d -s t -x 80 -y 24 \"sh '{}/run.sh'\"", dir.string()));
  ASSERT_TRUE(WaitFor("Keep a local history of your agent sessions?"));
  // The offer's text is wrapped at words: no line wider than the terminal,
  // no word cut in two.
  std::vector<std::string> too_wide, coloured;
  for (const std::string& line : TmuxScreenLines(Tmux("capture-pane -p -J -t t")))
    if (TmuxLineColumns(line) > 80) too_wide.push_back("offer: " + line);
  EXPECT_NE(Screen().find("makes trace search faster"), std::string::npos) << Screen();
  Keys("2");
  ASSERT_TRUE(WaitFor("1 traces · "));

  // Every screen: lines joined where the terminal wrapped them, so a line
  // the browser drew too wide shows as one long line; and the cells' styles.
  auto look = [&](const std::string& where) {
    for (const std::string& line : TmuxScreenLines(Tmux("capture-pane -p -J -t t")))
      if (TmuxLineColumns(line) > 80) too_wide.push_back(where + ": " + line);
    std::string styled = Tmux("capture-pane -p -e -t t");
    for (size_t at = styled.find("\x1b["); at != std::string::npos; at = styled.find("\x1b[", at + 2)) {
      size_t m = styled.find('m', at);
      std::string params = styled.substr(at + 2, m == std::string::npos ? 0 : m - at - 2);
      for (size_t p = 0; p <= params.size();) {
        size_t q = params.find(';', p);
        if (q == std::string::npos) q = params.size();
        std::string n = params.substr(p, q - p);
        bool colour = n.size() == 2 && (n[0] == '3' || n[0] == '4' || n[0] == '9') && n[1] != '9';
        colour = colour || (n.size() == 3 && n.starts_with("10"));
        if (colour) coloured.push_back(where + ": ESC[" + params + "m");
        p = q + 1;
      }
    }
  };
  look("list");

  Keys("Enter");
  ASSERT_TRUE(WaitFor("❯ #1 "));
  // Walk the rows down to the last, keeping each numbered row once.
  std::map<int, std::string> rows;
  auto collect = [&]() {
    for (const std::string& line : TmuxScreenLines(Screen())) {
      size_t hash = line.find('#');
      if (hash == std::string::npos) continue;
      std::string prefix = line.substr(0, hash);
      if (prefix != "    " && prefix != "  ❯ ") continue;
      size_t digits = hash + 1;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits == hash + 1) continue;
      rows[std::stoi(line.substr(hash + 1, digits - hash - 1))] = line.substr(digits);
    }
  };
  collect();
  look("trace");
  const int kRows = 28;  // the session's folded rows
  for (int n = 2; n <= kRows; ++n) {
    Keys("j");
    ASSERT_TRUE(WaitFor("❯ #" + std::to_string(n) + " "));
    collect();
    look("row " + std::to_string(n));
  }
  EXPECT_EQ(rows.size(), static_cast<size_t>(kRows));
  int calls = 0, prompts = 0;
  std::map<std::string, int> commands;
  for (const auto& [number, text] : rows) {
    // The row's local time, then its type.
    std::string type = text.substr(text.find_first_not_of(' '));
    type = type.substr(type.find(' ') + 1);
    type = type.substr(0, type.find(' '));
    if (type == "command" || type == "file" || type == "tool_call") ++calls;
    if (type == "user_message") ++prompts;
    for (int i = 0; i < 10; ++i) {
      std::string cmd = fmt::format("echo {0} > out{0}.txt", i);
      if (text.find(cmd) != std::string::npos) ++commands[cmd];
    }
  }
  EXPECT_EQ(calls, 10) << testing::PrintToString(rows);
  EXPECT_EQ(prompts, 1) << testing::PrintToString(rows);
  EXPECT_EQ(commands.size(), 7u) << testing::PrintToString(rows);
  for (const auto& [cmd, n] : commands) EXPECT_EQ(n, 1) << cmd;
  EXPECT_TRUE(too_wide.empty()) << testing::PrintToString(too_wide);
  EXPECT_TRUE(coloured.empty()) << testing::PrintToString(coloured);
  Keys("q");
}

}  // namespace
}  // namespace wispen::cmd
