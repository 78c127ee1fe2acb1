#include "lib/unicode/width.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "lib/unicode/unicode.h"

namespace wispen::unicode {

namespace {

constexpr char kEsc = '\x1b';

// Length of the escape sequence at `pos` (which holds ESC). An unfinished
// sequence runs to the end of the text.
size_t EscapeLength(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size()) return 1;
  char next = s[pos + 1];
  if (next == '[') {
    size_t j = pos + 2;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - pos;
      ++j;
    }
    return s.size() - pos;
  }
  if (next == ']') {
    for (size_t j = pos + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - pos;
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - pos;
    }
    return s.size() - pos;
  }
  return 2;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* bi) const { ubrk_close(bi); }
};

// One character break iterator per thread: opening one loads ICU's rules,
// which costs far more than a short text takes to walk.
UBreakIterator* CharacterBreaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) bi = nullptr;
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(bi);
  }();
  return iterator.get();
}

bool ZeroWidth(char32_t r) {
  int8_t category = u_charType(static_cast<UChar32>(r));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR || category == U_CONTROL_CHAR ||
         (r >= 0x1160 && r <= 0x11FF);  // Hangul medial vowels and final consonants
}

bool Wide(char32_t r) {
  int eaw = u_getIntPropertyValue(static_cast<UChar32>(r), UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH;
}

// Columns of one grapheme cluster.
int ClusterWidth(std::string_view cluster) {
  Decoded first = DecodeRune(cluster, 0);
  if (first.rune < 0x80) {
    if (first.rune < 0x20 || first.rune == 0x7f) return 0;
    if (cluster.size() == 1) return 1;
  }
  bool zero = ZeroWidth(first.rune);
  bool wide = false;
  bool emoji_presentation = false;
  for (size_t i = 0; i < cluster.size();) {
    Decoded d = DecodeRune(cluster, i);
    if (Wide(d.rune)) wide = true;
    if (d.rune == 0xFE0F) emoji_presentation = true;
    i += static_cast<size_t>(d.width);
  }
  if (wide) return 2;
  if (emoji_presentation && u_hasBinaryProperty(static_cast<UChar32>(first.rune), UCHAR_EMOJI))
    return 2;
  return zero ? 0 : 1;
}

// Calls `piece(text, columns)` for every escape sequence (0 columns) and
// grapheme cluster of `s`, in order. Stops when `piece` returns false.
template <class F>
void ForEachPiece(std::string_view s, F&& piece) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == kEsc) {
      size_t n = EscapeLength(s, pos);
      if (!piece(s.substr(pos, n), 0)) return;
      pos += n;
      continue;
    }
    size_t end = s.find(kEsc, pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view span = s.substr(pos, end - pos);
    bool ascii = true;
    for (char c : span) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    UBreakIterator* bi = ascii ? nullptr : CharacterBreaks();
    UText* text = nullptr;
    UText storage = UTEXT_INITIALIZER;
    if (bi != nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      text = utext_openUTF8(&storage, span.data(), static_cast<int64_t>(span.size()), &status);
      if (U_SUCCESS(status)) ubrk_setUText(bi, text, &status);
      if (U_FAILURE(status)) {
        if (text != nullptr) utext_close(text);
        text = nullptr;
        bi = nullptr;
      }
    }
    if (bi == nullptr) {
      // Plain ASCII: every byte is a cluster, except CR LF, which is one.
      for (size_t i = 0; i < span.size();) {
        size_t n = (span[i] == '\r' && i + 1 < span.size() && span[i + 1] == '\n') ? 2 : 1;
        if (!ascii) n = static_cast<size_t>(std::max(1, DecodeRune(span, i).width));
        std::string_view cluster = span.substr(i, n);
        if (!piece(cluster, ClusterWidth(cluster))) return;
        i += n;
      }
    } else {
      int32_t start = ubrk_first(bi);
      bool go_on = true;
      for (int32_t next = ubrk_next(bi); next != UBRK_DONE && go_on; next = ubrk_next(bi)) {
        std::string_view cluster =
            span.substr(static_cast<size_t>(start), static_cast<size_t>(next - start));
        go_on = piece(cluster, ClusterWidth(cluster));
        start = next;
      }
      // Leaves the shared iterator pointing at no text before the UText goes.
      UErrorCode status = U_ZERO_ERROR;
      UText empty = UTEXT_INITIALIZER;
      utext_openUTF8(&empty, "", 0, &status);
      ubrk_setUText(bi, &empty, &status);
      utext_close(&empty);
      utext_close(text);
      if (!go_on) return;
    }
    pos = end;
  }
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int columns = 0;
  ForEachPiece(text, [&](std::string_view, int w) {
    columns += w;
    return true;
  });
  return columns;
}

std::string TruncateWidth(std::string_view text, int width, std::string_view tail) {
  if (width < 1) return std::string(text);
  if (DisplayWidth(text) <= width) return std::string(text);
  int room = width - DisplayWidth(tail);
  if (room < 0) return std::string(tail);
  std::string out;
  int used = 0;
  ForEachPiece(text, [&](std::string_view piece, int w) {
    if (used + w > room) return false;
    out.append(piece);
    used += w;
    return true;
  });
  out.append(tail);
  return out;
}

std::vector<std::string> HardWrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  if (width < 1) {
    lines.emplace_back(text);
    return lines;
  }
  std::string line;
  int used = 0;
  ForEachPiece(text, [&](std::string_view piece, int w) {
    if (piece == "\n" || piece == "\r\n") {
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
      return true;
    }
    if (w > 0 && used + w > width && used > 0) {
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
    }
    line.append(piece);
    used += w;
    return true;
  });
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace wispen::unicode
