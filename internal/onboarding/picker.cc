#include "internal/onboarding/picker.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/onboarding/onboarding_detail.h"
#include "lib/sys/sys.h"

namespace wispen::onboarding {

namespace {

using detail::kCancelled;
constexpr std::string_view kRawUnavailable = "raw terminal mode unavailable";

void Write(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A buffered line reader over a descriptor (4096-byte reads).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its newline, or what is left at the end of input;
  // `at_end` tells the line ended without a newline.
  bool Next(std::string& line, bool& at_end) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        at_end = false;
        return true;
      }
      if (eof_) {
        line = std::move(buf_);
        buf_.clear();
        at_end = true;
        return true;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

Result<std::string> ReadLine(LineReader& reader, int out_fd, std::string_view prompt) {
  Write(out_fd, prompt);
  std::string line;
  bool at_end = false;
  reader.Next(line, at_end);
  std::string_view text = sys::TrimSpace(line);
  if (at_end && text.empty()) {
    Write(out_fd, "\n");
    return errors::New(std::string(kCancelled));
  }
  return std::string(text);
}

}  // namespace

Palette Palette::For(bool color) {
  if (!color) return {};
  return Palette{.title = "\x1b[1;38;5;141m",
                 .dim = "\x1b[2m",
                 .ok = "\x1b[32m",
                 .warn = "\x1b[33m",
                 .reset = "\x1b[0m",
                 .highlight = "\x1b[38;5;141m"};
}

PickerModel::PickerModel(std::vector<Option> rows, bool c, int w)
    : options(std::move(rows)), color(c), width(w) {}

void PickerModel::Move(int step) {
  int n = static_cast<int>(options.size());
  if (n == 0) return;
  selected = ((selected + step) % n + n) % n;
}

tui::Cmd PickerModel::Update(const tui::Msg& msg) {
  if (done) return {};
  if (const auto* size = std::get_if<tui::WindowSize>(&msg)) {
    width = size->width;
    return {};
  }
  const auto* key = std::get_if<tui::Key>(&msg);
  if (key == nullptr) return {};
  switch (key->type) {
    case tui::KeyType::kEnter:
    case tui::KeyType::kCtrlJ:
      chosen = selected;
      done = true;
      return tui::Quit();
    case tui::KeyType::kEsc:
    case tui::KeyType::kCtrlC:
    case tui::KeyType::kCtrlD:
      done = true;
      return tui::Quit();
    case tui::KeyType::kRunes: {
      if (key->alt) return {};
      // Each typed character in turn, as if typed one at a time.
      std::string_view rest = key->runes;
      while (!rest.empty()) {
        std::string ch = tui::TakeChars(rest, 1);
        rest.remove_prefix(ch.size());
        if (ch.size() == 1 && ch[0] >= '1' && ch[0] <= '9' &&
            ch[0] - '0' <= static_cast<int>(options.size())) {
          chosen = ch[0] - '1';
          done = true;
          return tui::Quit();
        }
        if (ch == "j" || ch == "J") Move(1);
        if (ch == "k" || ch == "K") Move(-1);
      }
      return {};
    }
    case tui::KeyType::kDown:
      Move(1);
      return {};
    case tui::KeyType::kUp:
      Move(-1);
      return {};
    default:
      return {};
  }
}

std::string PickerModel::View() const {
  if (done) return "";
  Palette p = Palette::For(color);
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    std::string label = tui::Clip(options[i].label, width - 5);
    if (static_cast<int>(i) == selected) {
      out += fmt::format("  {}❯ {}{}\n", p.highlight, label, p.reset);
    } else {
      out += fmt::format("    {}\n", label);
    }
    if (!options[i].detail.empty()) {
      out += fmt::format("      {}{}{}\n", p.dim, tui::Clip(options[i].detail, width - 7), p.reset);
    }
  }
  out += fmt::format("  {}↑/↓ move · ↵ select · ^C cancel{}", p.dim, p.reset);
  return out;
}

void PrintChoice(int out_fd, std::string_view label, bool color) {
  Palette p = Palette::For(color);
  Write(out_fd, fmt::format("  {}✓{} {}\n\n", p.ok, p.reset, label));
}

Result<int> SelectOption(int in_fd, int out_fd, const std::vector<Option>& rows, bool color) {
  if (!tui::IsConsole(in_fd)) return errors::New(std::string(kRawUnavailable));
  PickerModel model(rows, color, tui::TerminalSize(in_fd).width);
  auto st = tui::Run(model, in_fd, out_fd, tui::ProgramOptions{});
  if (!st) {
    if (errors::Is(st.error(), tui::ErrProgramKilled)) return errors::New(std::string(kCancelled));
    return errors::New(std::string(kRawUnavailable));
  }
  if (model.chosen >= 0) return model.chosen;
  return errors::New(std::string(kCancelled));
}

Result<int> Choose(int in_fd, int out_fd, std::string_view title,
                   const std::vector<Option>& options) {
  if (options.empty()) return errors::New("no options to choose from");
  bool color = tui::SupportsColor(out_fd);
  Palette p = Palette::For(color);
  Write(out_fd, fmt::format("  {}{}{}\n\n", p.title, title, p.reset));
  if (tui::IsConsole(in_fd)) {
    auto picked = SelectOption(in_fd, out_fd, options, color);
    if (picked) {
      PrintChoice(out_fd, options[*picked].label, color);
      return *picked;
    }
    if (picked.error().Message() != kRawUnavailable) return errors::New(std::string(kCancelled));
  }
  std::string list;
  for (size_t i = 0; i < options.size(); ++i) {
    list += fmt::format("    {}) {}\n", i + 1, options[i].label);
    if (!options[i].detail.empty())
      list += fmt::format("       {}{}{}\n", p.dim, options[i].detail, p.reset);
  }
  list += "\n";
  Write(out_fd, list);
  LineReader reader(in_fd);
  const int n = static_cast<int>(options.size());
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto answer = ReadLine(reader, out_fd, fmt::format("  Choice [1-{}] ", n));
    if (!answer) return answer.error();
    int pick = -1;
    if (answer->empty()) {
      pick = 0;
    } else {
      int value = 0;
      auto [ptr, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), value);
      if (ec == std::errc() && ptr == answer->data() + answer->size() && value >= 1 && value <= n)
        pick = value - 1;
    }
    if (pick >= 0) {
      PrintChoice(out_fd, options[pick].label, color);
      return pick;
    }
    Write(out_fd, fmt::format("  {}✗ enter a number from 1 to {}{}\n", p.warn, n, p.reset));
  }
  return errors::New("too many invalid answers");
}

}  // namespace wispen::onboarding
