// Amp: its plug-in folder, told apart from other programs named amp, and
// whether Wispen's plug-in is in it.
#include "runtimes/amp/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/hooks/plugins.h"
#include "runtimes/amp/install/amp.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::amp::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::kMissing;
using endpoint::harness::Locate;
using endpoint::harness::MarkerRule;
using endpoint::harness::PathForms;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::TextHolds;
using endpoint::harness::Up;
using endpoint::harness::UserLevel;
using endpoint::harness::detail::Join;

bool ampExecutableIsSourcegraphs(const std::string& path) {
  for (const std::string& p : PathForms(path)) {
    if (TextHolds(p, "/@sourcegraph/amp/") || TextHolds(p, "/.amp/bin/")) return true;
  }
  return false;
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kAmp);
  if (!Locate(h, "Amp plugin directory", hooks::AmpPluginPath(UserLevel()))) return h;
  const std::string settings = Join(Up(h.ConfigPath, 2), "settings.json");
  const bool present = fileExists(settings) || dirExists(Up(h.ConfigPath, 1)) ||
                       (h.Detected && ampExecutableIsSourcegraphs(h.ExecutablePath));
  if (!present) {
    // Another program named amp: its path and version stay for the record.
    if (h.Detected) {
      h.Detected = false;
      Set(h, kMissing,
          "an `amp` executable was found at " + h.ExecutablePath +
              ", but nothing identifies it as Sourcegraph Amp (no " + settings +
              "); it may be the amp text editor");
    } else {
      Set(h, kMissing, "Amp was not found");
    }
    return h;
  }
  h.Detected = true;
  Set(h,
      MarkerRule(h.ConfigPath, {catalog::Describe(catalog::Runtime::kAmp).install_marker,
                                "Wispen Amp plugin was not found",
                                "Amp plugin file exists but Wispen endpoint plugin was not found",
                                "Wispen Amp plugin is configured"}));
  return h;
}

}  // namespace wispen::runtimes::amp::discover
