#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/omp/install/omp.h"

namespace wispen::runtimes::omp::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord&, bool project, hooks::InstallReport& report) {
  if (project) {
    report.notes.push_back(
        "Project-level Oh My Pi extensions cover only this working directory; a user-level "
        "install follows the operator across checkouts.");
  }
}

}  // namespace

constexpr hooks::TargetOps kOhMyPiTarget = [] {
  hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kOhMyPi, hooks::InstallOmp,
                                             hooks::UninstallOmp, hooks::OmpHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::omp::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kOhMyPi = runtimes::omp::install::kOhMyPiTarget;

}  // namespace wispen::endpoint::hooks
