// `wispen traces` on a real terminal, used as a person would: tmux runs the
// built executable, send-keys types and capture-pane reads the screen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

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
  ASSERT_TRUE(WaitFor("claude_code · local · 2026-01-05T10:00:00Z · filter: all"));
  EXPECT_NE(Screen().find("❯ #1    user_message     prompt.submitted"), std::string::npos) << Screen();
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

}  // namespace
}  // namespace wispen::cmd
