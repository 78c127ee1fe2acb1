// Qwen Code: its user settings and whether Wispen's hooks are there and
// switched on.
#include "runtimes/qwen/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::Locate;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::SwitchRule;
using endpoint::harness::TextHolds;
using endpoint::harness::UserLevel;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kQwenCode);
  if (!Locate(h, "Qwen Code settings directory", hooks::QwenSettingsPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto dir = hooks::QwenUserDir();
    h.Detected = dir && dirExists(*dir);
  }
  Set(h, SwitchRule(h.ConfigPath,
                    {"Qwen Code", "Qwen Code settings file was not found",
                     "Qwen Code hooks are disabled by disableAllHooks in settings.json",
                     "Qwen Code settings file exists but Wispen endpoint hooks were not found",
                     "Wispen Qwen Code hooks are configured"},
                    [](std::string_view text) {
                      return TextHolds(text, "--platform qwen") ||
                             TextHolds(text, "--platform=qwen");
                    }));
  return h;
}

}  // namespace wispen::runtimes::qwen::discover
