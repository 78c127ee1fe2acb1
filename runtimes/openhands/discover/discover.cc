// OpenHands: its user and project hooks.
#include "runtimes/openhands/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/openhands/install/openhands.h"

namespace wispen::runtimes::openhands::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::kEnabled;
using endpoint::harness::kMissing;
using endpoint::harness::ProjectLevel;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::Up;
using endpoint::harness::UserLevel;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kOpenHands);
  const hooks::runtimeHooks& record = hooks::OpenHandsRuntime();
  hooks::runtimeHookResult user = hooks::runtimeHookStatus(record, UserLevel(), "", false);
  hooks::runtimeHookResult project = hooks::runtimeHookStatus(record, ProjectLevel(), "", false);
  h.ConfigPath = project.Installed ? project.SettingsPath : user.SettingsPath;
  if (!h.Detected) {
    h.Detected = (!user.SettingsPath.empty() && dirExists(Up(user.SettingsPath, 1))) ||
                 (!project.SettingsPath.empty() && dirExists(Up(project.SettingsPath, 1)));
  }
  if (project.Installed) {
    Set(h, kEnabled, "OpenHands project hooks are installed");
  } else if (user.Installed) {
    Set(h, kEnabled,
        "OpenHands user hooks are installed for SDK sessions; project hooks are required for the "
        "CLI and GUI");
  } else {
    Set(h, kMissing, "OpenHands project hooks are not installed");
  }
  return h;
}

}  // namespace wispen::runtimes::openhands::discover
