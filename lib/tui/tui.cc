#include "lib/tui/tui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace wispen::tui {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

Key Simple(KeyType t) { return Key{.type = t}; }

// Decodes the arrow of a CSI or SS3 final byte with its modifier parameter.
bool Arrow(char final, int modifier, Key& key) {
  switch (final) {
    case 'A': key.type = KeyType::kUp; break;
    case 'B': key.type = KeyType::kDown; break;
    case 'C': key.type = KeyType::kRight; break;
    case 'D': key.type = KeyType::kLeft; break;
    default: return false;
  }
  if (modifier > 1) {
    int bits = modifier - 1;
    key.shift = bits & 1;
    key.alt = bits & 2;
    key.ctrl = bits & 4;
  }
  return true;
}

}  // namespace

std::vector<Key> DecodeKeys(std::string_view b, bool at_end, size_t& consumed) {
  std::vector<Key> keys;
  size_t i = 0;
  auto need_more = [&] { return !at_end; };
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        if (need_more()) break;
        keys.push_back(Simple(KeyType::kEsc));
        ++i;
        continue;
      }
      char next = b[i + 1];
      if (next == '[' || next == 'O') {
        // CSI: parameters, then one final byte from 0x40 to 0x7e.
        size_t j = i + 2;
        while (j < b.size() && (static_cast<unsigned char>(b[j]) < 0x40 ||
                                static_cast<unsigned char>(b[j]) > 0x7e))
          ++j;
        if (j >= b.size()) {
          if (need_more()) break;
          keys.push_back(Simple(KeyType::kEsc));
          ++i;
          continue;
        }
        std::string_view params = b.substr(i + 2, j - (i + 2));
        char final = b[j];
        size_t end = j + 1;
        if (next == '[' && final == '~' && params == "200") {
          // Bracketed paste: everything up to ESC [ 201 ~ is text.
          size_t close = b.find("\x1b[201~", end);
          if (close == std::string_view::npos) {
            if (need_more()) break;
            close = b.size();
          }
          Key k{.type = KeyType::kRunes, .runes = std::string(b.substr(end, close - end)),
                .paste = true};
          keys.push_back(std::move(k));
          i = std::min(b.size(), close + 6);
          continue;
        }
        int modifier = 1;
        size_t semi = params.find(';');
        if (semi != std::string_view::npos) modifier = std::atoi(std::string(params.substr(semi + 1)).c_str());
        Key k;
        if (next == '[' && final == '~' && (params == "5" || params == "6")) {
          k.type = params == "5" ? KeyType::kPgUp : KeyType::kPgDown;
        } else if (!Arrow(final, modifier, k)) {
          k.type = KeyType::kOther;
        }
        keys.push_back(k);
        i = end;
        continue;
      }
      // ESC before another key is that key with Alt.
      size_t sub = 0;
      auto inner = DecodeKeys(b.substr(i + 1, Utf8Length(static_cast<unsigned char>(next))),
                              true, sub);
      if (!inner.empty()) {
        inner[0].alt = true;
        keys.push_back(inner[0]);
      }
      i += 1 + std::max<size_t>(sub, 1);
      continue;
    }
    switch (c) {
      case '\r': keys.push_back(Simple(KeyType::kEnter)); ++i; continue;
      case '\n': keys.push_back(Simple(KeyType::kCtrlJ)); ++i; continue;
      case 0x03: keys.push_back(Simple(KeyType::kCtrlC)); ++i; continue;
      case 0x04: keys.push_back(Simple(KeyType::kCtrlD)); ++i; continue;
      case 0x15: keys.push_back(Simple(KeyType::kCtrlU)); ++i; continue;
      case 0x7f:
      case 0x08: keys.push_back(Simple(KeyType::kBackspace)); ++i; continue;
      case '\t': keys.push_back(Simple(KeyType::kTab)); ++i; continue;
      case ' ': keys.push_back(Key{.type = KeyType::kSpace, .runes = " "}); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      keys.push_back(Simple(KeyType::kOther));
      ++i;
      continue;
    }
    size_t n = Utf8Length(c);
    if (i + n > b.size()) {
      if (need_more()) break;
      n = b.size() - i;
    }
    for (size_t k = 1; k < n; ++k)
      if (!IsContinuation(static_cast<unsigned char>(b[i + k]))) n = k;
    keys.push_back(Key{.type = KeyType::kRunes, .runes = std::string(b.substr(i, n))});
    i += n;
  }
  consumed = i;
  return keys;
}

std::string KeyName(const Key& key) {
  std::string name;
  switch (key.type) {
    case KeyType::kRunes: name = key.runes; break;
    case KeyType::kSpace: name = " "; break;
    case KeyType::kEnter: name = "enter"; break;
    case KeyType::kCtrlJ: name = "ctrl+j"; break;
    case KeyType::kEsc: name = "esc"; break;
    case KeyType::kCtrlC: name = "ctrl+c"; break;
    case KeyType::kCtrlD: name = "ctrl+d"; break;
    case KeyType::kCtrlU: name = "ctrl+u"; break;
    case KeyType::kBackspace: name = "backspace"; break;
    case KeyType::kTab: name = "tab"; break;
    case KeyType::kUp: name = "up"; break;
    case KeyType::kDown: name = "down"; break;
    case KeyType::kLeft: name = "left"; break;
    case KeyType::kRight: name = "right"; break;
    case KeyType::kPgUp: name = "pgup"; break;
    case KeyType::kPgDown: name = "pgdown"; break;
    case KeyType::kOther: return "";
  }
  if (key.alt) name = "alt+" + name;
  return name;
}

Cmd Quit() { return Cmd{.quit = true}; }

Cmd Batch(std::vector<Cmd> cmds) { return Cmd{.also = std::move(cmds)}; }

Cmd Tick(std::chrono::milliseconds d) {
  return Cmd{.run = [d]() -> Msg {
    std::this_thread::sleep_for(d);
    return TickMsg{std::chrono::steady_clock::now()};
  }};
}

WindowSize TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

bool IsConsole(int fd) { return ::isatty(fd) == 1; }

bool SupportsColor(int fd) {
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && *no != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && ::strcasecmp(term, "dumb") == 0) return false;
  return IsConsole(fd);
}

std::string Fg256(int colour, bool bold) {
  return bold ? fmt::format("\x1b[1;38;5;{}m", colour) : fmt::format("\x1b[38;5;{}m", colour);
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (!IsContinuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string TakeChars(std::string_view text, size_t n) {
  size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

std::string Clip(std::string_view text, int max) {
  if (max <= 0) return std::string(text);
  if (CharCount(text) <= static_cast<size_t>(max)) return std::string(text);
  if (max == 1) return "…";
  return TakeChars(text, static_cast<size_t>(max - 1)) + "…";
}

std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string cur;
    size_t cur_len = 0;
    size_t p = 0;
    auto flush = [&] {
      out += cur;
      out += '\n';
      cur.clear();
      cur_len = 0;
    };
    while (p <= line.size()) {
      size_t sp = line.find(' ', p);
      std::string_view word = line.substr(p, sp == std::string_view::npos ? sp : sp - p);
      size_t wl = CharCount(word);
      if (cur_len > 0 && cur_len + 1 + wl > static_cast<size_t>(width)) flush();
      while (wl > static_cast<size_t>(width)) {
        std::string head = TakeChars(word, width);
        if (cur_len > 0) flush();
        cur = head;
        flush();
        word.remove_prefix(head.size());
        wl = CharCount(word);
      }
      if (cur_len > 0) {
        cur += ' ';
        ++cur_len;
      }
      cur += word;
      cur_len += wl;
      if (sp == std::string_view::npos) break;
      p = sp + 1;
    }
    out += cur;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

// The write end of the pipe the signal handler reports to.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = static_cast<char>(sig);
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// What background commands share with the program, kept alive by them.
struct Inbox {
  std::mutex mu;
  std::deque<Msg> messages;
  int wake_write = -1;
  int wake_read = -1;
  bool closed = false;
  ~Inbox() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
  void Post(Msg m) {
    std::lock_guard lock(mu);
    if (closed) return;
    messages.push_back(std::move(m));
    char c = 1;
    ssize_t ignored = ::write(wake_write, &c, 1);
    (void)ignored;
  }
};

// Characters that take a column: escape sequences are skipped.
size_t VisibleWidth(std::string_view line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) < 0x40 ||
                                 static_cast<unsigned char>(line[i]) > 0x7e))
        ++i;
      continue;
    }
    if (!IsContinuation(c)) ++n;
  }
  return n;
}

class Renderer {
 public:
  Renderer(int fd, bool alt) : fd_(fd), alt_(alt) {}
  void Draw(const std::string& frame) {
    if (frame == last_ && drawn_) return;
    std::string out;
    if (alt_) {
      out += "\x1b[H";
    } else if (lines_ > 1) {
      out += fmt::format("\x1b[{}A", lines_ - 1);
    }
    out += "\r";
    // Rows the frame takes on the screen: a line wider than the terminal
    // wraps onto more than one, and the next redraw must climb over them all.
    int cols = TerminalSize(fd_).width;
    size_t rows = 0;
    size_t start = 0;
    while (true) {
      size_t nl = frame.find('\n', start);
      std::string_view line =
          std::string_view(frame).substr(start, nl == std::string::npos ? nl : nl - start);
      out += line;
      size_t w = VisibleWidth(line);
      rows += (cols > 0 && w > 0) ? (w + static_cast<size_t>(cols) - 1) / static_cast<size_t>(cols) : 1;
      if (nl == std::string::npos) break;
      out += "\x1b[K\r\n";
      start = nl + 1;
    }
    out += "\x1b[K\x1b[J";
    WriteAll(fd_, out);
    lines_ = rows;
    last_ = frame;
    drawn_ = true;
  }

 private:
  int fd_;
  bool alt_;
  size_t lines_ = 0;
  std::string last_;
  bool drawn_ = false;
};

}  // namespace

Status Run(Model& model, int in_fd, int out_fd, const ProgramOptions& options) {
  struct termios saved {};
  if (::isatty(in_fd) != 1 || ::tcgetattr(in_fd, &saved) != 0) {
    return errors::Errorf("raw terminal mode unavailable: {}", std::strerror(ENOTTY));
  }
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW keeps keys typed before the program started; they are its first input.
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    return errors::Errorf("raw terminal mode unavailable: {}", std::strerror(errno));
  }

  int sig_pipe[2];
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::tcsetattr(in_fd, TCSAFLUSH, &saved);
    return errors::Errorf("cannot start the terminal program: {}", std::strerror(errno));
  }
  auto inbox = std::make_shared<Inbox>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(sig_pipe[0]);
    ::close(sig_pipe[1]);
    ::tcsetattr(in_fd, TCSAFLUSH, &saved);
    return errors::Errorf("cannot start the terminal program: {}", std::strerror(errno));
  }
  inbox->wake_read = wake[0];
  inbox->wake_write = wake[1];

  g_signal_fd.store(sig_pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
  struct sigaction old[4];
  for (int k = 0; k < 4; ++k) ::sigaction(kSignals[k], &sa, &old[k]);

  std::string setup = "\x1b[?25l";
  if (!options.bracketed_paste) setup += "\x1b[?2004l";
  else setup += "\x1b[?2004h";
  if (options.alt_screen) setup += "\x1b[?1049h\x1b[2J";
  WriteAll(out_fd, setup);

  Renderer renderer(out_fd, options.alt_screen);
  bool killed = false;
  bool quitting = false;
  std::string pending;

  std::function<void(Cmd)> start = [&](Cmd cmd) {
    if (cmd.quit) {
      quitting = true;
    } else if (cmd.run) {
      std::weak_ptr<Inbox> weak = inbox;
      std::thread([weak, run = std::move(cmd.run)] {
        Msg out = run();
        if (auto box = weak.lock()) box->Post(std::move(out));
      }).detach();
    }
    for (Cmd& more : cmd.also) start(std::move(more));
  };
  auto handle = [&](const Msg& m) { start(model.Update(m)); };

  start(model.Init());
  if (!quitting) {
    WindowSize size = TerminalSize(out_fd);
    if (size.width == 0) size = TerminalSize(in_fd);
    if (size.width > 0) handle(size);
  }

  while (!quitting && !killed) {
    renderer.Draw(model.View());
    struct pollfd fds[3] = {{in_fd, POLLIN, 0}, {sig_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      char sigs[16];
      ssize_t n = ::read(sig_pipe[0], sigs, sizeof sigs);
      for (ssize_t k = 0; k < n; ++k) {
        if (sigs[k] == SIGWINCH) {
          WindowSize size = TerminalSize(out_fd);
          if (size.width == 0) size = TerminalSize(in_fd);
          handle(size);
        } else {
          killed = true;
        }
      }
      if (killed || quitting) break;
    }
    if (fds[2].revents & POLLIN) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::deque<Msg> batch;
      {
        std::lock_guard lock(inbox->mu);
        batch.swap(inbox->messages);
      }
      for (auto& m : batch) {
        if (quitting) break;
        handle(m);
      }
      if (quitting) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // The terminal went away: nothing more can be answered.
        killed = true;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      // An ESC at the end may begin a sequence: wait briefly for the rest.
      bool at_end = true;
      if (!pending.empty() && pending.find('\x1b') != std::string::npos) {
        struct pollfd more = {in_fd, POLLIN, 0};
        if (::poll(&more, 1, 30) > 0) at_end = false;
      }
      size_t used = 0;
      auto keys = DecodeKeys(pending, at_end, used);
      pending.erase(0, used);
      for (const auto& k : keys) {
        if (quitting) break;
        handle(k);
      }
    }
  }
  if (!killed) renderer.Draw(model.View());

  {
    std::lock_guard lock(inbox->mu);
    inbox->closed = true;
  }
  std::string teardown;
  if (options.alt_screen) teardown += "\x1b[?1049l";
  teardown += "\x1b[?25h";
  WriteAll(out_fd, teardown);
  for (int k = 0; k < 4; ++k) ::sigaction(kSignals[k], &old[k], nullptr);
  g_signal_fd.store(-1);
  ::close(sig_pipe[0]);
  ::close(sig_pipe[1]);
  ::tcsetattr(in_fd, TCSAFLUSH, &saved);
  if (killed) return Error(ErrProgramKilled);
  return {};
}

}  // namespace wispen::tui
