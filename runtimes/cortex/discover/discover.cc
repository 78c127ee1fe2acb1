// Cortex Code: its hooks.json and whether Wispen's hooks are there and switched
// on.
#include "runtimes/cortex/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::Locate;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::SwitchRule;
using endpoint::harness::UserLevel;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kCortexCode);
  if (!Locate(h, "Cortex Code directory", hooks::CortexHooksPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto dir = hooks::CortexHomeDirForHome(homeDir());
    h.Detected = dir && dirExists(*dir);
  }
  Set(h, SwitchRule(h.ConfigPath,
                    {"Cortex Code", "Cortex Code hooks file was not found",
                     "Cortex Code hooks are disabled by disableAllHooks in hooks.json",
                     "Cortex Code hooks file exists but Wispen endpoint hooks were not found",
                     "Wispen Cortex Code hooks are configured"},
                    [](std::string_view text) {
                      auto own = hooks::ConfigHasEndpointHook(text, "cortex");
                      return own && *own;
                    }));
  return h;
}

}  // namespace wispen::runtimes::cortex::discover
