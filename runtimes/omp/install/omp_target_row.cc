#include "runtimes/omp/install/target.h"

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

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kOhMyPi, hooks::InstallOmp,
                                               hooks::UninstallOmp, hooks::OmpHookStatus>();
    o.report = Report;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::omp::install
