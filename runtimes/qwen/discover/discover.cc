// Qwen Code: its user settings and whether Wispen's hooks are there and
// switched on.
#include "runtimes/qwen/discover/discover.h"

#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::discover {

namespace {

bool qwenOwnHooks(std::string_view text) {
  return endpoint::harness::TextHolds(text, "--platform qwen") ||
         endpoint::harness::TextHolds(text, "--platform=qwen");
}

}  // namespace

endpoint::harness::Harness Detect() {
  return endpoint::harness::DiscoverSwitch(
      {catalog::Runtime::kQwenCode, "Qwen Code settings directory", "settings",
       endpoint::hooks::QwenSettingsPath, endpoint::hooks::QwenUserDir, qwenOwnHooks});
}

}  // namespace wispen::runtimes::qwen::discover
