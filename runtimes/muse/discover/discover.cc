// Muse Code: its hook settings and whether Wispen's hooks are in them.
#include "runtimes/muse/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/muse/install/muse.h"

namespace wispen::runtimes::muse::discover {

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
  Harness h = Start(catalog::Runtime::kMuseCode);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kMuseCode));
  hooks::MuseStatus s = hooks::MuseHookStatus(UserLevel(), "", false);
  h.ConfigPath = s.SettingsPath;
  if (!h.Detected) h.Detected = !h.ConfigPath.empty() && dirExists(Up(h.ConfigPath, 1));
  Set(h, s.Installed ? kEnabled : kMissing, s.Message);
  return h;
}

}  // namespace wispen::runtimes::muse::discover
