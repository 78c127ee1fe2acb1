// The length cap and its truncation marker.
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/sanitize.h"

namespace wispen::morvellanobserve {
namespace {

constexpr std::string_view kTruncated = "...[truncated]";

// `cut` moved back over UTF-8 continuation bytes.
size_t Boundary(std::string_view text, size_t cut) {
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut;
}

}  // namespace

std::string TruncateString(std::string_view text, int maximum) {
  if (maximum >= 0 && text.size() <= static_cast<size_t>(maximum)) return std::string(text);
  if (maximum < 1) return {};
  if (maximum > 31) {
    size_t cut = Boundary(text, static_cast<size_t>(maximum) - (kTruncated.size() + 1));
    std::string out(text.substr(0, cut));
    out.append(kTruncated);
    return out;
  }
  return std::string(text.substr(0, Boundary(text, static_cast<size_t>(maximum))));
}

void TruncateStringInPlace(std::string& text, int maximum) {
  if (maximum >= 0 && text.size() <= static_cast<size_t>(maximum)) return;
  if (maximum < 1) {
    text.clear();
    return;
  }
  if (maximum > 31) {
    text.resize(Boundary(text, static_cast<size_t>(maximum) - (kTruncated.size() + 1)));
    text.append(kTruncated);
    return;
  }
  text.resize(Boundary(text, static_cast<size_t>(maximum)));
}

}  // namespace wispen::morvellanobserve
