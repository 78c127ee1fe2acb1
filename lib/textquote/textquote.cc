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

namespace {

// The bidirectional embeddings, overrides and isolates, which reorder the
// text that follows them on screen.
bool BidiControl(uint32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Appends `text` escaped; `keep_lines` keeps line feeds and tabs.
void AppendEscaped(std::string& out, std::string_view text, bool keep_lines) {
  char buf[16];
  size_t plain = 0;  // start of the run of bytes kept as they are
  auto flush = [&](size_t end) { out.append(text.substr(plain, end - plain)); };
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (keep_lines && (b == '\n' || b == '\t')) {
        ++i;
        continue;
      }
      flush(i);
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      plain = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(text, i, cp);
    if (n == 0) {
      flush(i);
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      plain = ++i;
    } else if (cp <= 0x9f || BidiControl(cp)) {
      flush(i);
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
      i += n;
      plain = i;
    } else {
      i += n;
    }
  }
  flush(text.size());
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string EscapeControlLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

}  // namespace wispen::textquote
