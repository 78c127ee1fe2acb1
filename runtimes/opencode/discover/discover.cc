// opencode: its configuration folder and whether Wispen's plug-in is in it.
#include "runtimes/opencode/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::opencode::discover {

namespace harness = endpoint::harness;
namespace detail = endpoint::harness::detail;

Result<std::string> OpenCodeConfigDir(const std::string& home) {
  std::string dir = sys::GetenvOr("OPENCODE_CONFIG_DIR");
  if (!dir.empty()) return detail::Absolute(dir);
  std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return detail::Absolute(detail::Join(xdg, "opencode"));
  if (sys::TrimSpace(home).empty()) {
    return errors::New("home directory is required to resolve opencode's config directory");
  }
  return detail::Join(home, ".config/opencode");
}

harness::Harness Detect() {
  harness::Harness h = harness::StartProbed(catalog::Runtime::kOpenCode);
  auto dir = OpenCodeConfigDir(harness::homeDir());
  h.ConfigPath = dir ? detail::Join(*dir, "plugins/wispen.ts")
                     : harness::WorkingPath(".config/opencode/plugins/wispen.ts");
  if (!h.Detected && dir) h.Detected = harness::dirExists(*dir);
  if (!harness::fileExists(h.ConfigPath)) {
    harness::Set(h, harness::kMissing, "Wispen opencode plugin was not found");
    return h;
  }
  harness::Set(h, harness::pluginMarkerStatus(
                      h.ConfigPath, catalog::Describe(catalog::Runtime::kOpenCode).install_marker,
                      "Wispen opencode plugin is configured",
                      "opencode plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

}  // namespace wispen::runtimes::opencode::discover
