#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/opencode/install/opencode.h"

namespace wispen::runtimes::opencode::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (!r.IgnoredPluginPaths.empty()) report.notes.push_back(r.Message);
  if (!r.DefaultPluginPath.empty()) {
    report.notes.push_back(
        "Wispen's opencode plugin is also at " + r.DefaultPluginPath +
        ", which OpenCode sessions started without OPENCODE_CONFIG_DIR use. "
        "OpenCode 1.x sessions started with it load both copies and record each "
        "event twice. If every OpenCode session sets OPENCODE_CONFIG_DIR, remove "
        "that file.\n");
  }
}

}  // namespace

constexpr hooks::TargetOps kOpenCodeTarget = [] {
  hooks::TargetOps o = hooks::PluginTarget<hooks::InstallOpenCode, hooks::UninstallOpenCode,
                                           hooks::OpenCodeHookStatus>();
  o.report = Report;
  return o;
}();

}  // namespace wispen::runtimes::opencode::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kOpenCode = runtimes::opencode::install::kOpenCodeTarget;

}  // namespace wispen::endpoint::hooks
