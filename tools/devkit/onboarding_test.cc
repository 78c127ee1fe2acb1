// The picker driven in a real terminal: tmux runs `wispen-devkit choose`,
// send-keys types and capture-pane reads the screen.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/testutil/testutil.h"
#include "lib/testutil/tmux.h"

namespace wispen::devkit {
namespace {

class TmuxPicker : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    out_ = TempDir() / "out.txt";
    std::filesystem::create_directories(TempDir());
  }
  std::string Tmux(const std::string& args) { return tmux_.Run(args); }
  void Start(int cols, const std::string& args) {
    std::string line = fmt::format(
        "'{}/tools/wispen-devkit' choose {}; echo \"rc=\\$?\" >'{}'; sleep 30", WISPEN_BINARY_DIR,
        args, out_.string());
    Tmux(fmt::format("new-session -d -x {} -y 12 \"{}\"", cols, line));
    WaitFor("move");
  }
  std::string Screen() { return tmux_.Screen(); }
  bool WaitFor(const std::string& text) { return tmux_.WaitFor(text, std::chrono::seconds(5)); }
  std::string Trimmed() {
    std::string s = Screen();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  testutil::TmuxServer tmux_{testutil::TmuxSocketName("wispen-choose")};
  std::filesystem::path out_;
};

TEST_F(TmuxPicker, UpWrapsAndOnlyTheAnswerStays) {
  Start(40, "'Pick one' One Two Three");
  Tmux("send-keys Up");
  ASSERT_TRUE(WaitFor("❯ Three"));
  Tmux("send-keys Enter");
  ASSERT_TRUE(WaitFor("chosen 2"));
  EXPECT_EQ(Trimmed(), "  Pick one\n\n  ✓ Three\n\nchosen 2");
}

TEST_F(TmuxPicker, DigitsAnswerAtOnceWithinRange) {
  Start(40, "'Pick one' One Two Three");
  Tmux("send-keys 4");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(Screen().find("❯ One"), std::string::npos) << Screen();
  Tmux("send-keys 2");
  ASSERT_TRUE(WaitFor("chosen 1"));
  EXPECT_EQ(Trimmed(), "  Pick one\n\n  ✓ Two\n\nchosen 1");
}

TEST_F(TmuxPicker, NarrowTerminalClipsLabels) {
  Start(10, "'Pick' Alphabet::Details Beta");
  std::string s = Screen();
  EXPECT_NE(s.find("❯ Alph…"), std::string::npos) << s;
  EXPECT_NE(s.find("      De…"), std::string::npos) << s;
  Tmux("send-keys Escape");
  for (int i = 0; i < 100 && !std::filesystem::exists(out_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testutil::ReadFileOrDie(out_), "rc=1\n");
  EXPECT_EQ(Trimmed(), "  Pick\n\nwispen-dev\nkit choose\n: onboardi\nng cancell\ned");
}

}  // namespace
}  // namespace wispen::devkit
