#include "runtimes/pi/install/target.h"

#include "runtimes/pi/install/pi.h"

namespace wispen::runtimes::pi::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord&, bool project, hooks::InstallReport& report) {
  if (project) {
    report.notes.push_back(
        "Project-level Pi extensions are subject to Pi's project-trust prompt; a user-level "
        "install needs no further interaction.");
  }
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kPi, hooks::InstallPi,
                                               hooks::UninstallPi, hooks::PiHookStatus>();
    o.report = Report;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::pi::install
