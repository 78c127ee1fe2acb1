#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/grok/install/grok.h"

namespace wispen::runtimes::grok::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.Message.find("/hooks-trust") != std::string::npos) report.notes.push_back(r.Message);
}

}  // namespace

constexpr hooks::TargetOps kGrokBuildTarget = [] {
  hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kGrokBuild, hooks::InstallGrok,
                                             hooks::UninstallGrok, hooks::GrokHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::grok::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kGrokBuild = runtimes::grok::install::kGrokBuildTarget;

}  // namespace wispen::endpoint::hooks
