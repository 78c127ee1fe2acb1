#include "runtimes/qwen/install/target.h"

#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.Message.find("trusted") != std::string::npos) report.notes.push_back(r.Message);
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kQwenCode, hooks::InstallQwen,
                                               hooks::UninstallQwen, hooks::QwenHookStatus>();
    o.report = Report;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::qwen::install
