// Crush: its configuration and data folders and the state of Wispen's hooks.
#include "runtimes/crush/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/crush/install/crush.h"

namespace wispen::runtimes::crush::discover {

namespace hooks = endpoint::hooks;
namespace detail = endpoint::harness::detail;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Locate;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::UserLevel;
using endpoint::harness::detail::Join;

std::string crushDataDirForHome(const std::string& home) {
  if (std::string dir = detail::Trimmed("CRUSH_GLOBAL_DATA"); !dir.empty()) return dir;
  if (std::string xdg = detail::Trimmed("XDG_DATA_HOME"); !xdg.empty()) return Join(xdg, "crush");
  // Crush keeps its data under the XDG data folder's default on Linux.
  if (sys::TrimSpace(home).empty()) return "";
  return Join(home, ".local/share/crush");
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kCrush);
  if (!Locate(h, "Crush config directory", hooks::crushConfigPath(UserLevel()))) return h;
  if (const std::string home = homeDir(); !h.Detected && !sys::TrimSpace(home).empty()) {
    const std::string data = crushDataDirForHome(home);
    h.Detected =
        fileExists(h.ConfigPath) || (!data.empty() && fileExists(Join(data, "projects.json")));
  }
  // Measured against the user-mode handler and log, as a user install writes them.
  hooks::CrushStatus s = hooks::CrushHookStatus(UserLevel(), "", true);
  std::string_view status = kMissing;
  if (s.State == "installed" || s.State == "modified" || s.State == "stale") {
    status = kEnabled;
  } else if (s.State == "absent") {
    status = fileExists(h.ConfigPath) ? kDisabled : kMissing;
  } else if (s.State == "unreadable") {
    status = kMisconfigured;
  }
  Set(h, status, s.Message);
  return h;
}

}  // namespace wispen::runtimes::crush::discover
