// Kiro: its hook file and whether it is Wispen's.
#include "runtimes/kiro/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/kiro/install/kiro.h"

namespace wispen::runtimes::kiro::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverInstallerStatus;
using endpoint::harness::Harness;
using endpoint::harness::UserLevel;

Harness Detect() {
  hooks::runtimeHookResult r =
      hooks::runtimeHookStatus(hooks::KiroRuntime(), UserLevel(), "", false);
  // Kiro is there when the folder holding its hooks folder is.
  return DiscoverInstallerStatus(catalog::Runtime::kKiro, {r.SettingsPath, r.Installed, r.Message},
                                 2);
}

}  // namespace wispen::runtimes::kiro::discover
