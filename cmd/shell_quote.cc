#include "cmd/shell_quote.h"

#include "lib/shell/quote.h"

namespace wispen::cmd {

namespace {

bool Plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shellQuote(std::string_view text) {
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) {
    if (!Plain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  return shell::SingleQuote(text);
}

}  // namespace wispen::cmd
