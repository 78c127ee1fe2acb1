// Muse Code: its hook settings and whether Wispen's hooks are in them.
#include "runtimes/muse/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/muse/install/muse.h"

namespace wispen::runtimes::muse::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverInstallerStatus;
using endpoint::harness::Harness;
using endpoint::harness::UserLevel;

Harness Detect() {
  hooks::MuseStatus s = hooks::MuseHookStatus(UserLevel(), "", false);
  // Muse Code is there when the folder of its settings file is.
  return DiscoverInstallerStatus(catalog::Runtime::kMuseCode,
                                 {s.SettingsPath, s.Installed, s.Message}, 1);
}

}  // namespace wispen::runtimes::muse::discover
