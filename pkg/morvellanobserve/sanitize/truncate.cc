// The length cap and its truncation marker.
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/sanitize/sanitize.h"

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

// How much of `text` a cut to `maximum` bytes keeps, and whether the
// truncation marker follows it.
struct Cut {
  size_t keep = 0;
  bool marked = false;
};

Cut CutFor(std::string_view text, int maximum) {
  if (maximum >= 0 && text.size() <= static_cast<size_t>(maximum)) return {text.size(), false};
  if (maximum < 1) return {};
  if (maximum > 31) return {Boundary(text, static_cast<size_t>(maximum) - (kTruncated.size() + 1)), true};
  return {Boundary(text, static_cast<size_t>(maximum)), false};
}

}  // namespace

std::string TruncateString(std::string_view text, int maximum) {
  const Cut cut = CutFor(text, maximum);
  std::string out(text.substr(0, cut.keep));
  if (cut.marked) out.append(kTruncated);
  return out;
}

void TruncateStringInPlace(std::string& text, int maximum) {
  const Cut cut = CutFor(text, maximum);
  text.resize(cut.keep);
  if (cut.marked) text.append(kTruncated);
}

}  // namespace wispen::morvellanobserve
