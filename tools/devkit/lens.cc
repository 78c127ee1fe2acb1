// devkit subcommands over lens manifests.
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/lens_manifest.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// lens check FILE: exit 0 for a valid lens file, else the joined messages.
Status RunLens(std::span<const std::string> args, std::istream&, std::ostream&) {
  if (args.size() != 2 || args[0] != "check") return errors::New("usage: lens check FILE");
  // Read a little past the limit so an oversized file still gets the size
  // message rather than a read error.
  auto bytes = sys::ReadRegularFile(args[1], morvellanobserve::kMaxLensBytes + 1);
  if (!bytes) {
    std::error_code ec;
    auto size = std::filesystem::file_size(args[1], ec);
    if (!errors::Is(bytes.error(), sys::ErrTooLarge) || ec) return bytes.error();
    return errors::Errorf("lens is {} bytes, over the {}-byte limit", size,
                          morvellanobserve::kMaxLensBytes);
  }
  auto check = morvellanobserve::CheckLensFile(*bytes);
  if (check.error) return *check.error;
  return {};
}

}  // namespace wispen::devkit
