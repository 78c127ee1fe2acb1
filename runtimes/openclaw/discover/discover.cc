// OpenClaw Gateway: its state folder and whether Wispen's plug-in, with both of
// its manifests, is in it.
#include "runtimes/openclaw/discover/discover.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/openclaw/install/openclaw.h"

namespace wispen::runtimes::openclaw::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::Locate;
using endpoint::harness::MarkerRule;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::Up;
using endpoint::harness::UserLevel;
using endpoint::harness::detail::Join;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kOpenClaw);
  if (!Locate(h, "OpenClaw plugin directory", hooks::OpenClawEntryPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto state = hooks::OpenClawStateDir(homeDir());
    h.Detected = state && dirExists(state->string());
  }
  Set(h, MarkerRule(h.ConfigPath,
                    {hooks::kOpenClawMarker, "Wispen OpenClaw plugin was not found",
                     "OpenClaw plugin entry exists but Wispen endpoint plugin was not found",
                     "Wispen OpenClaw plugin is configured"}));
  if (h.TelemetryStatus != kEnabled) return h;
  // OpenClaw loads a plug-in folder only with both of its manifests.
  for (std::string_view name : {"package.json", "openclaw.plugin.json"}) {
    struct stat st {};
    const std::string manifest = Join(Up(h.ConfigPath, 1), name);
    if (::stat(manifest.c_str(), &st) != 0) {
      Set(h, kDisabled,
          "Wispen OpenClaw plugin is missing " + std::string(name) +
              ", so OpenClaw will not load it");
      return h;
    }
  }
  return h;
}

}  // namespace wispen::runtimes::openclaw::discover
