#include "runtimes/crush/install/target.h"

#include "internal/endpoint/hooks/text_runtimes.h"
#include "runtimes/crush/install/crush.h"

namespace wispen::runtimes::crush::install {

namespace hooks = endpoint::hooks;

namespace {

Result<hooks::TargetInstallRecord> Install(const hooks::Level& level, const std::string& log,
                                           bool user) {
  auto s = hooks::InstallCrush(level, log, user);
  if (!s) return s.error();
  hooks::TargetInstallRecord r;
  r.Path = s->ConfigPath;
  r.Message = s->Message;
  return r;
}

Result<std::string> Uninstall(const hooks::Level& level, const std::string& log, bool user) {
  auto s = hooks::UninstallCrush(level, log, user);
  if (!s) return s.error();
  return s->Message;
}

std::string Status(const hooks::Level& level, const std::string& log, bool user) {
  return hooks::EncodeCrushStatus(hooks::CrushHookStatus(level, log, user));
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  return " state=" + hooks::RecordText(record, "state") + " path=" + path;
}

}  // namespace

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o;
    o.install = Install;
    o.uninstall = Uninstall;
    o.status = Status;
    o.status_fields = StatusFields;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::crush::install
