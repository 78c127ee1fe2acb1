#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/goose/install/goose.h"

namespace wispen::runtimes::goose::install {

namespace hooks = endpoint::hooks;

namespace {

bool Has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The install record of what the installer reports.
hooks::TargetInstallRecord Record(const hooks::GooseStatus& s) {
  hooks::TargetInstallRecord r;
  r.Path = s.HooksPath;
  r.Message = s.Message;
  r.Disabled = s.Disabled;
  r.ShadowedBy = s.ShadowedBy;
  return r;
}

// A plug-in that is turned off, or shadowed by another copy, says so.
void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.Disabled) {
    report.notes.push_back(r.Message);
  } else if (!r.ShadowedBy.empty() && Has(r.Message, "shadowed")) {
    report.notes.push_back(r.Message);
  }
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  std::string out;
  if (hooks::RecordFlag(record, "disabled")) out += " disabled=true";
  return out + " path=" + path;
}

std::string StatusWord(const json::Value& record, bool installed) {
  if (!installed) return "";
  if (hooks::RecordFlag(record, "disabled")) return "disabled";
  if (!hooks::RecordText(record, "shadowed_by").empty() &&
      Has(hooks::RecordText(record, "message"), "shadowed")) {
    return "shadowed";
  }
  return "";
}

}  // namespace

constexpr hooks::TargetOps kGooseTarget = [] {
  hooks::TargetOps o =
      hooks::OwnStatusTarget<hooks::InstallGoose, hooks::UninstallGoose, hooks::GooseHookStatus,
                             hooks::EncodeGooseStatus, Record>();
  o.report = Report;
  o.status_fields = StatusFields;
  o.status_word = StatusWord;
  return o;
}();

}  // namespace wispen::runtimes::goose::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kGoose = runtimes::goose::install::kGooseTarget;

}  // namespace wispen::endpoint::hooks
