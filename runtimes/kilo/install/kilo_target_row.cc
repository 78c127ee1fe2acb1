#include "runtimes/kilo/install/target.h"

#include "runtimes/kilo/install/kilo.h"

namespace wispen::runtimes::kilo::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (!r.DefaultPluginPath.empty()) report.notes.push_back(r.Message);
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o =
        hooks::PluginTarget<hooks::InstallKilo, hooks::UninstallKilo, hooks::KiloHookStatus>();
    o.report = Report;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::kilo::install
