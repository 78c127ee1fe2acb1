#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/openhands/install/openhands.h"

namespace wispen::runtimes::openhands::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord&, bool project, hooks::InstallReport& report) {
  if (!project) {
    report.notes.push_back(
        "OpenHands reads a repository's own .openhands/hooks.json in preference to this one, "
        "and its agent server (used by the CLI and the GUI) reads only the repository file. "
        "Run the install again with --level project inside a repository to cover those.");
  }
}

}  // namespace

constexpr hooks::TargetOps kOpenHandsTarget = [] {
  hooks::TargetOps o =
      hooks::HookFileTarget<catalog::Runtime::kOpenHands, hooks::InstallOpenHands,
                            hooks::UninstallOpenHands, hooks::OpenHandsHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::openhands::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kOpenHands = runtimes::openhands::install::kOpenHandsTarget;

}  // namespace wispen::endpoint::hooks
