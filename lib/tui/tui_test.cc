#include "lib/tui/tui.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace wispen::tui {
namespace {

std::string Describe(const Key& k) {
  static const char* kNames[] = {"runes",  "space",     "enter", "ctrl+j", "esc",   "ctrl+c",
                                 "ctrl+d", "backspace", "tab",   "up",     "down",  "left",
                                 "right",  "other",     "pgup",  "pgdown", "ctrl+u"};
  std::string s = kNames[static_cast<int>(k.type)];
  if (k.type == KeyType::kRunes) s += "(" + k.runes + ")";
  if (k.alt) s = "alt+" + s;
  if (k.ctrl) s = "ctrl+" + s;
  if (k.shift) s = "shift+" + s;
  if (k.paste) s = "paste:" + s;
  return s;
}

std::string DecodeAll(std::string_view bytes, bool at_end, size_t* used = nullptr) {
  size_t consumed = 0;
  std::string out;
  for (const auto& k : DecodeKeys(bytes, at_end, consumed)) {
    if (!out.empty()) out += " ";
    out += Describe(k);
  }
  if (used) *used = consumed;
  return out;
}

TEST(DecodeKeys, Table) {
  struct Case {
    std::string bytes, want;
  };
  std::vector<Case> cases = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
      {"\x1bOA", "up"},
      {"\x1b[1;5A\x1b[1;2B\x1b[1;6B", "ctrl+up shift+down shift+ctrl+down"},
      {"\r\n\x03\x04\x7f ", "enter ctrl+j ctrl+c ctrl+d backspace space"},
      {"\x1b", "esc"},
      {"\x1bx", "alt+runes(x)"},
      {"a\xc3\xa9\xe2\x9c\x93", "runes(a) runes(\xc3\xa9) runes(\xe2\x9c\x93)"},
      {"\x1b[200~a b\x1b[201~", "paste:runes(a b)"},
      {"\x1b[5~\x1b[6~\x15", "pgup pgdown ctrl+u"},
      {"\x1b[2~", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll(c.bytes, true), c.want) << c.want;
  // An ESC or a partial sequence with more bytes coming waits for them.
  size_t used = 9;
  EXPECT_EQ(DecodeAll("a\x1b[", false, &used), "runes(a)");
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(DecodeAll("\x1b", false, &used), "");
  EXPECT_EQ(used, 0u);
}

TEST(KeyName, NamesKeysAsTheModelsReadThem) {
  size_t used = 0;
  std::vector<std::string> names;
  for (const auto& k :
       DecodeKeys("\x1b[5~\x1b[6~\x15\x04\x03\x7f\r\x1b[A\x1b[B q\x1bx\x1b[2~", true, used))
    names.push_back(KeyName(k));
  EXPECT_EQ(names,
            (std::vector<std::string>{"pgup", "pgdown", "ctrl+u", "ctrl+d", "ctrl+c", "backspace",
                                      "enter", "up", "down", " ", "q", "alt+x", ""}));
  EXPECT_EQ(KeyName(Key{.type = KeyType::kEsc}), "esc");
}

TEST(Text, ClipAndWrap) {
  EXPECT_EQ(Clip("abcdef", 0), "abcdef");
  EXPECT_EQ(Clip("abcdef", 6), "abcdef");
  EXPECT_EQ(Clip("abcdef", 5), "abcd…");
  EXPECT_EQ(Clip("abcdef", 1), "…");
  EXPECT_EQ(Clip("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9…");
  EXPECT_EQ(Wrap("one two three four", 9), "one two\nthree\nfour");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(Wrap("a b\nc", 0), "a b\nc");
  EXPECT_EQ(CharCount("\xe2\x9c\x93x"), 2u);
}

// Counts keys and quits on "q".
class Counter : public Model {
 public:
  Cmd Update(const Msg& m) override {
    if (const auto* size = std::get_if<WindowSize>(&m)) width = size->width;
    if (const auto* k = std::get_if<Key>(&m)) {
      if (k->type == KeyType::kRunes && k->runes == "q") return Quit();
      if (k->type == KeyType::kUp) ++ups;
      if (k->type == KeyType::kRunes && k->runes == "t") return Tick(std::chrono::milliseconds(1));
    }
    if (std::holds_alternative<TickMsg>(m)) ++ticks;
    return {};
  }
  std::string View() const override { return fmt::format("ups {}", ups); }
  int ups = 0, ticks = 0, width = 0;
};

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 10;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void Type(std::string_view s) {
    EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void Drain() {
    std::thread([fd = master] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
  }
};

TEST(Run, KeysSizeTicksAndRawModeRestored) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  Counter m;
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Type("\x1b[A\x1b[At");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Type("q");
  });
  int out = ::dup(pty.slave);
  pty.Drain();
  auto st = tui::Run(m, pty.slave, out);
  typist.join();
  ::close(out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(m.ups, 2);
  EXPECT_EQ(m.ticks, 1);
  EXPECT_EQ(m.width, 40);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(Run, InterruptIsKilledAndNoTerminalRefused) {
  Pty pty;
  Counter m;
  pty.Drain();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  auto st = tui::Run(m, pty.slave, pty.slave);
  sender.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrProgramKilled));
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_NE(after.c_lflag & ICANON, 0u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  st = tui::Run(m, fds[0], fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("raw terminal mode unavailable"));
}

}  // namespace
}  // namespace wispen::tui
