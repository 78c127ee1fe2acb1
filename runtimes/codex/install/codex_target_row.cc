#include "internal/endpoint/hooks/target_row.h"
#include "lib/sys/sys.h"
#include "runtimes/codex/install/codex.h"
#include "runtimes/codex/store/store.h"

namespace wispen::runtimes::codex::install {

namespace hooks = endpoint::hooks;

namespace {

bool Has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void Report(const hooks::TargetInstallRecord& r, bool project, hooks::InstallReport& report) {
  auto home = codexsession::InstallHomeDir(sys::GetenvOr("HOME"));
  if (!project && home && home->set_aside) {
    report.notes.push_back(
        "CODEX_HOME here is the home Orca rebuilds from ~/.codex for the account it manages, "
        "so Wispen configured ~/.codex instead.");
  }
  // Codex runs no hook the user has not trusted; the status says how.
  if (Has(r.Message, "not trusted")) report.notes.push_back(r.Message);
}

}  // namespace

constexpr hooks::TargetOps kCodexCliTarget = [] {
  hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kCodexCli, hooks::InstallCodex,
                                             hooks::UninstallCodex, hooks::CodexHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::codex::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCodexCli = runtimes::codex::install::kCodexCliTarget;

}  // namespace wispen::endpoint::hooks
