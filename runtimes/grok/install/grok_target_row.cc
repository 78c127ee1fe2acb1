#include "runtimes/grok/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/grok/install/grok.h"

namespace wispen::runtimes::grok::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.Message.find("/hooks-trust") != std::string::npos) report.notes.push_back(r.Message);
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kGrokBuild, hooks::InstallGrok,
                                               hooks::UninstallGrok, hooks::GrokHookStatus>();
    o.report = Report;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::grok::install
