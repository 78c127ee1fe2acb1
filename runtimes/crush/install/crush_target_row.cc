#include "internal/endpoint/hooks/target_row.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "runtimes/crush/install/crush.h"

namespace wispen::runtimes::crush::install {

namespace hooks = endpoint::hooks;

namespace {

// The install record of what the installer reports.
hooks::TargetInstallRecord Record(const hooks::CrushStatus& s) {
  hooks::TargetInstallRecord r;
  r.Path = s.ConfigPath;
  r.Message = s.Message;
  return r;
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  return " state=" + hooks::RecordText(record, "state") + " path=" + path;
}

}  // namespace

constexpr hooks::TargetOps kCrushTarget = [] {
  hooks::TargetOps o =
      hooks::OwnStatusTarget<hooks::InstallCrush, hooks::UninstallCrush, hooks::CrushHookStatus,
                             hooks::EncodeCrushStatus, Record>();
  o.status_fields = StatusFields;
  return o;
}();

}  // namespace wispen::runtimes::crush::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCrush = runtimes::crush::install::kCrushTarget;

}  // namespace wispen::endpoint::hooks
