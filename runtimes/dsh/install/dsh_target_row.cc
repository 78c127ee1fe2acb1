#include <utility>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/dsh/install/dsh.h"

namespace wispen::runtimes::dsh::install {

namespace hooks = endpoint::hooks;

namespace {

// The install record of what the installer reports.
hooks::TargetInstallRecord Record(const hooks::DshStatus& s) {
  hooks::TargetInstallRecord r;
  r.Path = s.HooksPath;
  r.Message = s.Message;
  r.PathMounted = s.PathMounted;
  r.PatchPath = s.PatchPath;
  if (s.Bridge) {
    r.HasBridge = true;
    r.BridgeSummary = s.Bridge->Summary();
    r.ProfilesWithoutBridge = s.Bridge->ProfilesWithoutBridge();
    r.BridgeInstallCommand = s.Bridge->InstallCommand(
        r.ProfilesWithoutBridge.empty() ? std::string() : r.ProfilesWithoutBridge.front());
  }
  return r;
}

// Where the hook bridge is mounted, and the profiles that boot without it.
void Report(const hooks::TargetInstallRecord& r, bool, hooks::InstallReport& report) {
  if (r.PathMounted) {
    report.out.push_back("DeepSeek Harness hook bridge: already mounted by path, no row written (" +
                         r.BridgeSummary + ")\n");
  } else {
    report.out.push_back("DeepSeek Harness hook bridge mounted in: " + r.PatchPath + "\n");
  }
  if (r.HasBridge && !r.PathMounted && !r.ProfilesWithoutBridge.empty()) {
    std::string names;
    for (const std::string& p : r.ProfilesWithoutBridge) {
      if (!names.empty()) names += ", ";
      names += p;
    }
    report.notes.push_back("DeepSeek Harness profile(s) " + names +
                           " do not have the hook bridge installed and will boot without hooks. "
                           "To add it to one: " +
                           r.BridgeInstallCommand + "\n");
  }
}

std::string StatusFields(const json::Value& record, const std::string& path) {
  return std::string(" active=") + (hooks::RecordFlag(record, "active") ? "true" : "false") +
         " path=" + path + " patch=" + hooks::RecordText(record, "patch_path");
}

hooks::DshBridgeRoute RouteFrom(const json::Value& v) {
  hooks::DshBridgeRoute r;
  r.Kind = hooks::RecordText(v, "kind");
  r.Name = hooks::RecordText(v, "name");
  r.Path = hooks::RecordText(v, "path");
  r.BridgePath = hooks::RecordText(v, "bridge_path");
  r.BridgeVersion = hooks::RecordText(v, "bridge_version");
  r.ProtocolVersion = hooks::RecordText(v, "protocol_version");
  r.Status = hooks::RecordText(v, "status");
  r.Detail = hooks::RecordText(v, "detail");
  return r;
}

// The bridge report a record carries, read back from its JSON form so its
// summary is the one the report itself gives.
hooks::DshBridgeReport BridgeFrom(const json::Value& v) {
  hooks::DshBridgeReport r;
  r.DshVersion = hooks::RecordText(v, "dsh_version");
  r.DshVersionError = hooks::RecordText(v, "dsh_version_error");
  if (const json::Value* in = v.Find("install"); in != nullptr && in->is_object()) {
    r.Install = RouteFrom(*in);
  }
  for (auto [key, list] : {std::pair{"profiles", &r.Profiles}, {"path_mounts", &r.PathMounts}}) {
    const json::Value* m = v.Find(key);
    if (m == nullptr || !m->is_array()) continue;
    for (const json::Value& item : m->items()) list->push_back(RouteFrom(item));
  }
  r.Ready = hooks::RecordFlag(v, "ready");
  return r;
}

// A record that is not installed shows the bridge report's summary.
std::string StatusExtra(const json::Value& record) {
  if (hooks::RecordFlag(record, "installed")) return "";
  const json::Value* b = record.Find("bridge");
  if (b == nullptr || !b->is_object()) return "";
  return BridgeFrom(*b).Summary() + "\n";
}

}  // namespace

constexpr hooks::TargetOps kDeepSeekHarnessTarget = [] {
  hooks::TargetOps o =
      hooks::OwnStatusTarget<hooks::InstallDsh, hooks::UninstallDsh, hooks::DshHookStatus,
                             hooks::EncodeDshStatus, Record>();
  o.report = Report;
  o.status_fields = StatusFields;
  o.status_extra = StatusExtra;
  return o;
}();

}  // namespace wispen::runtimes::dsh::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kDeepSeekHarness =
    runtimes::dsh::install::kDeepSeekHarnessTarget;

}  // namespace wispen::endpoint::hooks
