#include "lib/textquote/textquote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

#include "lib/unicode/unicode.h"

namespace wispen::textquote {
namespace {

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
// unicode::DecodeRune reads a bad byte as U+FFFD of width 1, which a real
// U+FFFD (three bytes) never is.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  unicode::Decoded d = unicode::DecodeRune(s, i);
  if (d.width == 0 || (d.width == 1 && d.rune == unicode::kReplacement)) return 0;
  cp = d.rune;
  return static_cast<size_t>(d.width);
}

// Printable as it is: letters, marks, numbers, punctuation, symbols and the
// ASCII space; other spaces, separators, controls, format characters,
// private-use and unassigned code points are escaped.
bool Printable(uint32_t cp) {
  if (cp == ' ') return true;
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kGraphic) != 0;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(text, i, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if (cp >= 0x80 && !Printable(cp)) {
          if (cp > 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          }
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char buf[8];
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));  // a C1 control
      out += buf;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace wispen::textquote
