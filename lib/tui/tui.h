// A small terminal user-interface layer over termios and ANSI sequences: a
// program of model, update and view; commands that run in the background and
// deliver one message each; raw mode entered and always restored (also on an
// interrupt); the normal or the alternate screen; key decoding; the window
// size and its changes; 256-colour styles and wrapping by characters.
// Depends on lib/errors only.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::tui {

enum class KeyType {
  kRunes,  // printable text in `runes` (one character, or a paste)
  kSpace,
  kEnter,   // carriage return
  kCtrlJ,   // line feed
  kEsc,     // Esc pressed alone
  kCtrlC,
  kCtrlD,
  kBackspace,
  kTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kOther,  // a control byte or sequence not named here
  kPgUp,    // ESC [5~
  kPgDown,  // ESC [6~
  kCtrlU,
};

struct Key {
  KeyType type = KeyType::kOther;
  std::string runes = {};  // UTF-8, for kRunes
  bool alt = false;
  bool ctrl = false;   // arrows only
  bool shift = false;  // arrows only
  bool paste = false;  // runes arrived as pasted text
};

// Decodes keys from `bytes`. `at_end` says no more bytes are waiting, so an
// ESC with nothing after it is the Esc key; otherwise an incomplete sequence
// at the end stays unconsumed. Returns the keys and sets `consumed`.
std::vector<Key> DecodeKeys(std::string_view bytes, bool at_end, size_t& consumed);

// The key's textual name: "ctrl+c", "ctrl+d", "ctrl+u", "ctrl+j", "esc",
// "enter", "backspace", "tab", "up", "down", "left", "right", "pgup",
// "pgdown", " " for the space bar, the typed text for runes; "alt+" before
// a key pressed with Alt. Empty for a key not named here.
std::string KeyName(const Key& key);

struct WindowSize {
  int width = 0;
  int height = 0;
};

// Delivered by a Tick command.
struct TickMsg {
  std::chrono::steady_clock::time_point at = {};
};

// A message: a key, a window-size change, a tick, or a model's own message.
using Msg = std::variant<Key, WindowSize, TickMsg, std::any>;

// Work run in the background that delivers one message; `quit` ends the
// program instead.
struct Cmd {
  std::function<Msg()> run = {};
  bool quit = false;
  // Further commands run side by side with this one (see Batch).
  std::vector<Cmd> also = {};
  explicit operator bool() const { return quit || static_cast<bool>(run) || !also.empty(); }
};
// Runs every command of `cmds` in the background, each delivering its message.
Cmd Batch(std::vector<Cmd> cmds);
// The command that ends the program.
Cmd Quit();
// Delivers a TickMsg after `d`.
Cmd Tick(std::chrono::milliseconds d);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  bool alt_screen = false;
  // Bracketed paste is turned off; kept as an option for callers that want it.
  bool bracketed_paste = false;
};

// The program was interrupted (SIGINT, SIGTERM or SIGHUP) before it ended.
inline constexpr errors::Sentinel ErrProgramKilled{"program was killed"};

// Runs `model` with keys read from the terminal `in_fd` (put in raw mode and
// restored on every exit) and frames drawn to `out_fd`. The first message is
// the window size when it can be read. Errors: ErrProgramKilled, or the
// failure to enter raw mode ("raw terminal mode unavailable: ...").
Status Run(Model& model, int in_fd, int out_fd, const ProgramOptions& options = {});

// The terminal's size; {0, 0} when it cannot be read.
WindowSize TerminalSize(int fd);

// True when `fd` is attached to a terminal.
bool IsConsole(int fd);

// Colour allowed on `fd`: false when NO_COLOR is non-empty, TERM is "dumb"
// in any case, or `fd` is not a console.
bool SupportsColor(int fd);

// The SGR sequence for a 256-colour foreground, optionally bold.
std::string Fg256(int colour, bool bold = false);

// Number of characters (code points) of UTF-8 text.
size_t CharCount(std::string_view text);
// The first `n` characters.
std::string TakeChars(std::string_view text, size_t n);
// Cut to at most `max` characters with "…" last; max <= 0 leaves it whole.
std::string Clip(std::string_view text, int max);
// Wraps each line at word boundaries to `width` characters; words longer
// than the width are broken by characters. width <= 0 leaves text whole.
std::string Wrap(std::string_view text, int width);

}  // namespace wispen::tui
