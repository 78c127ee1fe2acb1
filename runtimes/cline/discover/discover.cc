// Cline: the user-level plug-in and whether it is Wispen's.
#include "runtimes/cline/discover/discover.h"

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::cline::discover {

namespace detail = endpoint::harness::detail;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kMissing;
using endpoint::harness::pluginMarkerStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;

Result<std::string> clinePluginPath() {
  std::string dir = detail::Trimmed("CLINE_DIR");
  if (dir.empty()) {
    std::string home = homeDir();
    if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
    dir = detail::Join(home, ".cline");
  }
  return detail::Join(dir, "plugins/wispen.ts");
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kCline);
  auto path = clinePluginPath();
  if (!path) {
    Set(h, kMissing, "Cline plugin directory could not be resolved: " + path.error().Message());
    return h;
  }
  h.ConfigPath = *path;
  if (!h.Detected) {
    h.Detected = dirExists(std::filesystem::path(*path).parent_path().parent_path().string());
  }
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Wispen Cline plugin was not found");
    return h;
  }
  Set(h,
      pluginMarkerStatus(h.ConfigPath, catalog::Describe(catalog::Runtime::kCline).install_marker,
                         "Wispen Cline plugin is configured",
                         "Cline plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

}  // namespace wispen::runtimes::cline::discover
