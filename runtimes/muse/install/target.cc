#include "runtimes/muse/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/muse/install/muse.h"

namespace wispen::runtimes::muse::install {

namespace hooks = endpoint::hooks;

namespace {

Result<hooks::TargetInstallRecord> Install(const hooks::Level& level, const std::string& log,
                                           bool user) {
  auto s = hooks::InstallMuse(level, log, user);
  if (!s) return s.error();
  hooks::TargetInstallRecord r;
  r.Path = s->HooksPath;
  r.Message = s->Message;
  r.SettingsPath = s->SettingsPath;
  return r;
}

Result<std::string> Uninstall(const hooks::Level& level, const std::string& log, bool user) {
  auto s = hooks::UninstallMuse(level, log, user);
  if (!s) return s.error();
  return s->Message;
}

std::string Status(const hooks::Level& level, const std::string& log, bool user) {
  return hooks::EncodeMuseStatus(hooks::MuseHookStatus(level, log, user));
}

void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  report.out.push_back("Muse Code settings updated: " + r.SettingsPath + "\n");
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  return " path=" + path + " settings=" + hooks::RecordText(record, "settings_path");
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o;
    o.install = Install;
    o.uninstall = Uninstall;
    o.status = Status;
    o.report = Report;
    o.status_fields = StatusFields;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::muse::install
