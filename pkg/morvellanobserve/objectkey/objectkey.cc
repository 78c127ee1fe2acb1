#include "pkg/morvellanobserve/objectkey/objectkey.h"

#include "lib/unicode/unicode.h"

namespace wispen::morvellanobserve::objectkey {

namespace {

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    unicode::Decoded d = unicode::DecodeRune(s, 0);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    unicode::Decoded d = unicode::DecodeLastRune(s, s.size());
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool KeptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CleanPart(std::string_view part) {
  std::string s(TrimUnicodeSpace(part));
  for (char& c : s) {
    if (c == '\\') c = '-';
  }
  std::string out(TrimSlashes(s));
  if (out == "." || out == ".." || out.find('/') != std::string::npos) return {};
  return out;
}

std::vector<std::string> CleanParts(std::string_view prefix) {
  std::vector<std::string> out;
  std::string_view rest = TrimSlashes(prefix);
  if (rest.empty()) return out;
  while (true) {
    size_t slash = rest.find('/');
    std::string part = CleanPart(rest.substr(0, slash));
    if (!part.empty()) out.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string EscapeName(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "*") {
      out += '*';
    } else {
      for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (KeptInSegment(c)) {
          out += ch;
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace wispen::morvellanobserve::objectkey
