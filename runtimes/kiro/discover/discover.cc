// Kiro: its hook file and whether it is Wispen's.
#include "runtimes/kiro/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/kiro/install/kiro.h"

namespace wispen::runtimes::kiro::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::detectExecutable;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::kEnabled;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::Start;
using endpoint::harness::Up;
using endpoint::harness::UserLevel;

Harness Detect() {
  Harness h = Start(catalog::Runtime::kKiro);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kKiro));
  hooks::runtimeHookResult r =
      hooks::runtimeHookStatus(hooks::KiroRuntime(), UserLevel(), "", false);
  h.ConfigPath = r.SettingsPath;
  if (!h.Detected) h.Detected = !h.ConfigPath.empty() && dirExists(Up(h.ConfigPath, 2));
  Set(h, r.Installed ? kEnabled : kMissing, r.Message);
  return h;
}

}  // namespace wispen::runtimes::kiro::discover
