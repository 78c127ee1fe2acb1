// Cline: the user-level plug-in and whether it is Wispen's.
#include "runtimes/cline/discover/discover.h"

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::cline::discover {

namespace harness = endpoint::harness;
namespace detail = endpoint::harness::detail;

Result<std::string> clinePluginPath() {
  std::string dir = detail::Trimmed("CLINE_DIR");
  if (dir.empty()) {
    std::string home = harness::homeDir();
    if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
    dir = detail::Join(home, ".cline");
  }
  return detail::Join(dir, "plugins/wispen.ts");
}

harness::Harness Detect() {
  harness::Harness h = harness::StartProbed(catalog::Runtime::kCline);
  auto path = clinePluginPath();
  if (!path) {
    harness::Set(h, harness::kMissing,
                 "Cline plugin directory could not be resolved: " + path.error().Message());
    return h;
  }
  h.ConfigPath = *path;
  if (!h.Detected) {
    h.Detected =
        harness::dirExists(std::filesystem::path(*path).parent_path().parent_path().string());
  }
  if (!harness::fileExists(h.ConfigPath)) {
    harness::Set(h, harness::kMissing, "Wispen Cline plugin was not found");
    return h;
  }
  harness::Set(h, harness::pluginMarkerStatus(
                      h.ConfigPath, catalog::Describe(catalog::Runtime::kCline).install_marker,
                      "Wispen Cline plugin is configured",
                      "Cline plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

}  // namespace wispen::runtimes::cline::discover
