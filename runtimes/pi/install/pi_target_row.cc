#include "internal/endpoint/hooks/target_row.h"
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

constexpr hooks::TargetOps kPiTarget = [] {
  hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kPi, hooks::InstallPi,
                                             hooks::UninstallPi, hooks::PiHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::pi::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kPi = runtimes::pi::install::kPiTarget;

}  // namespace wispen::endpoint::hooks
