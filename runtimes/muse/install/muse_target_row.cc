#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/muse/install/muse.h"

namespace wispen::runtimes::muse::install {

namespace hooks = endpoint::hooks;

namespace {

// The install record of what the installer reports.
hooks::TargetInstallRecord Record(const hooks::MuseStatus& s) {
  hooks::TargetInstallRecord r;
  r.Path = s.HooksPath;
  r.Message = s.Message;
  r.SettingsPath = s.SettingsPath;
  return r;
}

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  report.out.push_back("Muse Code settings updated: " + r.SettingsPath + "\n");
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  return " path=" + path + " settings=" + hooks::RecordText(record, "settings_path");
}

}  // namespace

constexpr hooks::TargetOps kMuseCodeTarget = [] {
  hooks::TargetOps o =
      hooks::OwnStatusTarget<hooks::InstallMuse, hooks::UninstallMuse, hooks::MuseHookStatus,
                             hooks::EncodeMuseStatus, Record>();
  o.report = Report;
  o.status_fields = StatusFields;
  return o;
}();

}  // namespace wispen::runtimes::muse::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kMuseCode = runtimes::muse::install::kMuseCodeTarget;

}  // namespace wispen::endpoint::hooks
