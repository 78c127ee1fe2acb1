// opencode: its configuration folder and whether Wispen's plug-in is in it.
#include "runtimes/opencode/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::opencode::discover {

namespace detail = endpoint::harness::detail;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kMissing;
using endpoint::harness::pluginMarkerStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::WorkingPath;
using endpoint::harness::detail::Join;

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

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kOpenCode);
  auto dir = OpenCodeConfigDir(homeDir());
  h.ConfigPath =
      dir ? Join(*dir, "plugins/wispen.ts") : WorkingPath(".config/opencode/plugins/wispen.ts");
  if (!h.Detected && dir) h.Detected = dirExists(*dir);
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Wispen opencode plugin was not found");
    return h;
  }
  Set(h, pluginMarkerStatus(
             h.ConfigPath, catalog::Describe(catalog::Runtime::kOpenCode).install_marker,
             "Wispen opencode plugin is configured",
             "opencode plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

}  // namespace wispen::runtimes::opencode::discover
