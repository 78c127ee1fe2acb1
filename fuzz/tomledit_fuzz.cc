// The TOML line editor (internal/tomledit), as the installers edit a
// runtime's TOML settings. The input's first line is a table header naming
// the path to remove; the rest is the document. After any input: a header
// line has a non-empty path; a key part's rest is the tail of its text; the
// removal gives the text back byte for byte when it removed nothing, and
// otherwise leaves no header under the path, is shorter, and removes
// nothing more when run again; the line ending is one of the three.
// Seeds: fuzz/corpus/tomledit (Codex configurations and the editor's cases).
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/tomledit/tomledit.h"

namespace {

bool UnderPath(const std::vector<std::string>& got, const std::vector<std::string>& path) {
  if (got.size() < path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (got[i] != path[i]) return false;
  }
  return true;
}

}  // namespace

WISPEN_FUZZ_TARGET(tomledit) {
  namespace te = wispen::tomledit;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  const size_t nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  te::HeaderLine head = te::Header(first);
  if (head.ok) WISPEN_FUZZ_REQUIRE(!head.path.empty());
  te::KeyPart part = te::keyPart(first);
  if (part.ok) {
    WISPEN_FUZZ_REQUIRE(part.rest.size() < first.size());
    WISPEN_FUZZ_REQUIRE(first.ends_with(part.rest));
  }
  const std::string ending = te::LineEnding(text, "\n");
  WISPEN_FUZZ_REQUIRE(ending == "\r\n" || ending == "\n");
  if (!head.ok) return 0;
  te::Removed removed = te::RemoveTable(text, head.path);
  if (!removed.removed) {
    WISPEN_FUZZ_REQUIRE(removed.text == text);
    return 0;
  }
  WISPEN_FUZZ_REQUIRE(removed.text.size() < text.size());
  std::string_view rest = removed.text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    te::HeaderLine line = te::Header(rest.substr(0, end));
    WISPEN_FUZZ_REQUIRE(!line.ok || !UnderPath(line.path, head.path));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  te::Removed again = te::RemoveTable(removed.text, head.path);
  WISPEN_FUZZ_REQUIRE(!again.removed && again.text == removed.text);
  return 0;
}
