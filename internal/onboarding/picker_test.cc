#include "internal/onboarding/picker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "lib/testutil/testutil.h"

namespace wispen::onboarding {
namespace {

class PickerTest : public testutil::TempHomeTest {};

tui::Key K(tui::KeyType t, std::string runes = "") { return tui::Key{.type = t, .runes = runes}; }

TEST(PickerModel, UpdateMovesWrapsAndAnswers) {
  std::vector<Option> rows = {{"one", ""}, {"two", ""}, {"three", ""}};
  struct Case {
    std::string name;
    std::vector<tui::Key> keys;
    int selected, chosen;
    bool done;
  };
  std::vector<Case> cases = {
      {"up on the first row", {K(tui::KeyType::kUp)}, 2, -1, false},
      {"down on the last row", {K(tui::KeyType::kUp), K(tui::KeyType::kDown)}, 0, -1, false},
      {"j and K", {K(tui::KeyType::kRunes, "j"), K(tui::KeyType::kRunes, "j"),
                   K(tui::KeyType::kRunes, "K")}, 1, -1, false},
      {"digit answers at once", {K(tui::KeyType::kRunes, "2")}, 0, 1, true},
      {"digit past the rows", {K(tui::KeyType::kRunes, "4")}, 0, -1, false},
      {"enter", {K(tui::KeyType::kDown), K(tui::KeyType::kEnter)}, 1, 1, true},
      {"ctrl+j", {K(tui::KeyType::kCtrlJ)}, 0, 0, true},
      {"esc", {K(tui::KeyType::kEsc), K(tui::KeyType::kEnter)}, 0, -1, true},
      {"ctrl+c", {K(tui::KeyType::kCtrlC)}, 0, -1, true},
      {"ctrl+d", {K(tui::KeyType::kCtrlD)}, 0, -1, true},
  };
  for (const auto& c : cases) {
    PickerModel m(rows, false, 0);
    for (const auto& k : c.keys) (void)m.Update(k);
    EXPECT_EQ(m.selected, c.selected) << c.name;
    EXPECT_EQ(m.chosen, c.chosen) << c.name;
    EXPECT_EQ(m.done, c.done) << c.name;
  }
  PickerModel alt(rows, false, 0);
  tui::Key a = K(tui::KeyType::kRunes, "2");
  a.alt = true;
  (void)alt.Update(a);
  EXPECT_FALSE(alt.done);
  tui::Key ctrl_down = K(tui::KeyType::kDown);
  ctrl_down.ctrl = ctrl_down.shift = true;
  (void)alt.Update(ctrl_down);
  EXPECT_EQ(alt.selected, 1);
}

TEST(PickerModel, ViewClipsToTheWidthAndEndsEmpty) {
  PickerModel m({{"Keep everything", "Stored locally"}, {"Skip", ""}}, false, 0);
  EXPECT_EQ(m.View(),
            "  ❯ Keep everything\n      Stored locally\n    Skip\n"
            "  ↑/↓ move · ↵ select · ^C cancel");
  (void)m.Update(tui::WindowSize{10, 5});
  EXPECT_EQ(m.View(), "  ❯ Keep…\n      St…\n    Skip\n  ↑/↓ move · ↵ select · ^C cancel");
  PickerModel c({{"a", "b"}}, true, 0);
  EXPECT_EQ(c.View(), "  \x1b[38;5;141m❯ a\x1b[0m\n      \x1b[2mb\x1b[0m\n"
                      "  \x1b[2m↑/↓ move · ↵ select · ^C cancel\x1b[0m");
  (void)m.Update(K(tui::KeyType::kEnter));
  EXPECT_EQ(m.View(), "");
}

// Runs Choose with `input` on a pipe and the output in a file.
struct Piped {
  Result<int> result = 0;
  std::string out;
};
Piped ChooseFromPipe(const std::string& input, const std::vector<Option>& options, int out_fd = -1) {
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  FILE* tmp = std::tmpfile();
  int fd = out_fd >= 0 ? out_fd : ::fileno(tmp);
  Piped p;
  p.result = Choose(in[0], fd, "Keep a local history?", options);
  ::close(in[0]);
  if (out_fd < 0) {
    std::rewind(tmp);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) p.out.append(buf, n);
  }
  std::fclose(tmp);
  return p;
}

TEST_F(PickerTest, NumberedListFromAPipe) {
  std::vector<Option> two = {{"Yes", "Keeps traces"}, {"Not now", ""}};
  auto p = ChooseFromPipe("\n", two);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(*p.result, 0);
  EXPECT_EQ(p.out,
            "  Keep a local history?\n\n    1) Yes\n       Keeps traces\n    2) Not now\n\n"
            "  Choice [1-2]   ✓ Yes\n\n");

  p = ChooseFromPipe("7\n 2 \n", two);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(*p.result, 1);
  EXPECT_NE(p.out.find("  Choice [1-2]   ✗ enter a number from 1 to 2\n  Choice [1-2]   ✓ Not now\n\n"),
            std::string::npos)
      << p.out;

  p = ChooseFromPipe("7\n0\n-1\nyes\n3\n1\n", two);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().Message(), "too many invalid answers");

  p = ChooseFromPipe("", two);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().Message(), "onboarding cancelled");
  EXPECT_TRUE(p.out.ends_with("  Choice [1-2] \n")) << p.out;

  p = ChooseFromPipe("2", two);  // a last line without a newline counts
  ASSERT_TRUE(p.result);
  EXPECT_EQ(*p.result, 1);

  p = ChooseFromPipe("", {});
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().Message(), "no options to choose from");
}

struct Pty {
  int master = -1, slave = -1;
  std::string seen;
  std::thread reader;
  explicit Pty(int cols = 40) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 10;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    reader = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, n);
    });
  }
  void Close() {
    ::close(slave);
    reader.join();
    ::close(master);
  }
};

TEST_F(PickerTest, ColourOnAConsoleUnlessSwitchedOff) {
  std::vector<Option> two = {{"Yes", "Keeps traces"}, {"Not now", ""}};
  for (auto [name, value, want_esc] :
       {std::tuple{"NO_COLOR", "1", false}, {"TERM", "DUMB", false}, {"TERM", "xterm", true}}) {
    SetEnv("NO_COLOR", std::nullopt);
    SetEnv("TERM", std::nullopt);
    SetEnv(name, value);
    Pty pty;
    auto p = ChooseFromPipe("\n", two, pty.slave);
    pty.Close();
    ASSERT_TRUE(p.result);
    EXPECT_EQ(pty.seen.find('\x1b') != std::string::npos, want_esc) << name << "=" << value;
  }
}

TEST_F(PickerTest, PickerOnAConsole) {
  std::vector<Option> three = {{"One", ""}, {"Two", ""}, {"Three", ""}};
  struct Case {
    std::string keys;
    int want;
  };
  std::vector<Case> cases = {{"\x1b[A\r", 2}, {"2", 1}, {"4\r", 0}, {"\x1b[B\x1b[B\x1b[B\n", 0}};
  for (const auto& c : cases) {
    Pty pty;
    std::thread typist([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ssize_t n = ::write(pty.master, c.keys.data(), c.keys.size());
      (void)n;
    });
    auto r = Choose(pty.slave, pty.slave, "Pick one", three);
    typist.join();
    pty.Close();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.keys;
    // The picker's rows are cleared; the answer is echoed last.
    EXPECT_TRUE(pty.seen.ends_with(" " + three[c.want].label + "\r\n\r\n")) << pty.seen;
    EXPECT_NE(pty.seen.find("\x1b[J"), std::string::npos);
  }
  Pty pty;
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ssize_t n = ::write(pty.master, "\x1b", 1);
    (void)n;
  });
  auto r = Choose(pty.slave, pty.slave, "Pick one", three);
  typist.join();
  pty.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "onboarding cancelled");
}

}  // namespace
}  // namespace wispen::onboarding
