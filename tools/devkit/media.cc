// devkit subcommands over attachment decoding.
#include <istream>
#include <ostream>

#include "pkg/morvellanobserve/text/media_text.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// media-text: a PNG or PDF on standard input, its extracted text on standard
// output (followed by a newline when not empty).
Status RunMediaText(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty()) return errors::New("usage: media-text < FILE");
  std::string text = morvellanobserve::MediaText(ReadAll(in));
  out << text;
  if (!text.empty()) out << '\n';
  return {};
}

}  // namespace wispen::devkit
