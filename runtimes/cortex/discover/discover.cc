// Cortex Code: its hooks.json and whether Wispen's hooks are there and switched
// on.
#include "runtimes/cortex/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::discover {

namespace hooks = endpoint::hooks;

namespace {

Result<std::string> cortexFolder() {
  return hooks::CortexHomeDirForHome(endpoint::harness::homeDir());
}

bool cortexOwnHooks(std::string_view text) {
  auto own = hooks::ConfigHasEndpointHook(text, "cortex");
  return own && *own;
}

}  // namespace

endpoint::harness::Harness Detect() {
  return endpoint::harness::DiscoverSwitch({catalog::Runtime::kCortexCode, "Cortex Code directory",
                                            "hooks", hooks::CortexHooksPath, cortexFolder,
                                            cortexOwnHooks});
}

}  // namespace wispen::runtimes::cortex::discover
