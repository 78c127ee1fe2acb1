#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/kilo/install/kilo.h"

namespace wispen::runtimes::kilo::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (!r.DefaultPluginPath.empty()) report.notes.push_back(r.Message);
}

}  // namespace

constexpr hooks::TargetOps kKiloCodeTarget = [] {
  hooks::TargetOps o =
      hooks::PluginTarget<hooks::InstallKilo, hooks::UninstallKilo, hooks::KiloHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::kilo::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kKiloCode = runtimes::kilo::install::kKiloCodeTarget;

}  // namespace wispen::endpoint::hooks
