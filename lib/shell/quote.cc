#include "lib/shell/quote.h"

namespace wispen::shell {

namespace {

// Every byte of a multi-byte UTF-8 character (and every invalid byte) is at
// least 0x80, so testing bytes gives the same answer as testing characters.
bool SafeByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '=':
    case ',':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string SingleQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  for (char c : word) {
    if (!SafeByte(c)) return SingleQuote(word);
  }
  return std::string(word);
}

std::string shellCommand(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += shellQuote(words[i]);
  }
  return out;
}

}  // namespace wispen::shell
