#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/openclaw/install/openclaw.h"

namespace wispen::runtimes::openclaw::install {

namespace hooks = endpoint::hooks;

namespace {

void Report(const hooks::TargetInstallRecord& r, bool project, hooks::InstallReport& report) {
  if (project) {
    report.notes.push_back(
        "Project-level OpenClaw plugins are discovered relative to the gateway's workspace, "
        "not the directory you install from; a user-level install follows the gateway.");
  }
  for (const std::string& a : r.ConfigAdvice) report.notes.push_back(a);
}

// The configuration advice follows the status message.
std::string StatusExtra(const json::Value& record) {
  std::string out;
  const json::Value* m = record.Find("config_advice");
  if (m == nullptr || !m->is_array()) return out;
  for (const json::Value& item : m->items()) {
    if (item.is_string()) out += item.text() + "\n";
  }
  return out;
}

}  // namespace

constexpr hooks::TargetOps kOpenClawTarget = [] {
  hooks::TargetOps o = hooks::PluginTarget<hooks::InstallOpenClaw, hooks::UninstallOpenClaw,
                                           hooks::OpenClawHookStatus>();
  o.report = Report;
  o.status_extra = StatusExtra;
  return o;
}();

}  // namespace wispen::runtimes::openclaw::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kOpenClaw = runtimes::openclaw::install::kOpenClawTarget;

}  // namespace wispen::endpoint::hooks
