#include "internal/handoff/text.h"

namespace wispen::handoff {

bool IsWhiteSpace(char32_t r) { return unicode::IsSpace(r); }

std::string_view TrimSpaceU(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto d = unicode::DecodeRune(text, start);
    if (!IsWhiteSpace(d.rune) || (d.rune == unicode::kReplacement && d.width == 1)) break;
    start += static_cast<size_t>(d.width);
  }
  return TrimRightSpaceU(text.substr(start));
}

std::string_view TrimRightSpaceU(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    auto d = unicode::DecodeLastRune(text, end);
    if (!IsWhiteSpace(d.rune)) break;
    end -= static_cast<size_t>(d.width);
  }
  return text.substr(0, end);
}

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    auto d = unicode::DecodeRune(text, i);
    if (IsWhiteSpace(d.rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!TrimSpaceU(t).empty()) return std::string(t);
  }
  return "";
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n)
    i += static_cast<size_t>(unicode::DecodeRune(text, i).width);
  return n;
}

size_t PrefixBytes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    i += static_cast<size_t>(unicode::DecodeRune(text, i).width);
  }
  return i;
}

}  // namespace wispen::handoff
