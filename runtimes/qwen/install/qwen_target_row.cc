#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.Message.find("trusted") != std::string::npos) report.notes.push_back(r.Message);
}

}  // namespace

constexpr hooks::TargetOps kQwenCodeTarget = [] {
  hooks::TargetOps o = hooks::HookFileTarget<catalog::Runtime::kQwenCode, hooks::InstallQwen,
                                             hooks::UninstallQwen, hooks::QwenHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::qwen::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kQwenCode = runtimes::qwen::install::kQwenCodeTarget;

}  // namespace wispen::endpoint::hooks
