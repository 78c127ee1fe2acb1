// DeepSeek Harness: its hooks, whether dsh can load them, and how much of its
// native sessions has been collected.
#include "runtimes/dsh/discover/discover.h"

#include <filesystem>
#include <functional>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/dsh/install/dsh.h"
#include "runtimes/dsh/store/collect.h"
#include "runtimes/dsh/store/store.h"

namespace wispen::runtimes::dsh::discover {

namespace fs = std::filesystem;
namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::hookLogStatus;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Progress;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::Swap;

namespace {

Progress dshSessionProgress(const std::string& sessions_dir) {
  Progress p;
  if (!dirExists(sessions_dir)) return p;
  auto store = dshsession::NewStore(fs::path(sessions_dir).parent_path().string());
  if (!store) {
    p.error = store.error();
    return p;
  }
  auto refs = store->List();
  if (!refs) {
    p.error = refs.error();
    return p;
  }
  p.total = static_cast<int64_t>(refs->size());
  if (p.total == 0) return p;
  auto state = dshsession::LoadState(dshsession::DefaultStatePath());
  if (!state) {
    p.error = state.error();
    return p;
  }
  for (const dshsession::SessionRef& ref : *refs) {
    if (!state->sources) break;
    auto it = state->sources->find(ref.Path);
    if (it == state->sources->end()) continue;
    const dshsession::Cursor& c = it->second;
    // A log that grew, or whose last line or frame was still being written,
    // has more to collect whatever the cursor's time says.
    if (c.mod_time_ms >= ref.ModTimeUnixMS && c.size_bytes == ref.SizeBytes && c.events > 0 &&
        !c.partial_tail && !c.partial_frame) {
      ++p.collected;
    }
  }
  return p;
}

StatusMessage dshCollectionStatus(bool installed, const std::string& sessions_dir) {
  return hookLogStatus(installed, dshSessionProgress(sessions_dir),
                       {"DeepSeek Harness", "native", "dsh"});
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kDeepSeekHarness);
  auto store = dshsession::NewStore("");
  if (!store) {
    Set(h, kMissing, "DeepSeek Harness home could not be resolved: " + store.error().Message());
    return h;
  }
  if (!h.Detected) h.Detected = dirExists(store->DSHHome);
  // The hook status probes dsh's version; the one executable detection
  // already took stands in, so dsh is not run a second time.
  const std::string version = h.Version;
  Swap<std::function<hooks::DshInstallation()>> probe{
      hooks::probeDshInstallation,
      [version] { return hooks::probeDshInstallationWithVersion(version); }};
  hooks::DshStatus s = hooks::DshHookStatus(hooks::Level(hooks::kLevelUser), "", false);
  h.ConfigPath = s.Installed ? s.HooksPath : store->SessionsDir;
  Set(h, dshCollectionStatus(s.Installed, store->SessionsDir));
  if (s.Installed && !s.Active && s.Bridge) {
    Set(h, kMisconfigured,
        "Wispen DeepSeek Harness hooks are configured but dsh cannot load them: " +
            s.Bridge->Summary() +
            "; `wispen endpoint doctor` says how to fix it, and `wispen endpoint dsh sync` "
            "collects sessions meanwhile");
  }
  return h;
}

std::string RepairAction(const endpoint::harness::Harness& h) {
  if (h.TelemetryStatus == "misconfigured" &&
      std::filesystem::path(h.ConfigPath).filename() == "wispen-endpoint-hooks.json") {
    return "see the dsh_hook_bridge check; until then run wispen endpoint " +
           std::string(catalog::Describe(catalog::Runtime::kDeepSeekHarness).sync_command) +
           " sync";
  }
  return "";
}

}  // namespace wispen::runtimes::dsh::discover
