#include "internal/endpoint/hooks/targets/targets.h"

#include "internal/endpoint/hooks/target_row.h"
#include "internal/settingsfile/settingsfile.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::hooks {

namespace catalog = runtimes::catalog;

const TargetOps* Ops(catalog::Runtime r) { return TargetRowOf(r); }

std::optional<catalog::Runtime> TargetRuntime(std::string_view target) {
  if (target.empty()) return std::nullopt;
  auto r = catalog::Find(target);
  if (!r || catalog::HookTarget(*r) != target) return std::nullopt;
  return r;
}

const TargetOps* TargetOpsOf(std::string_view target) {
  auto r = TargetRuntime(target);
  return r ? Ops(*r) : nullptr;
}

std::string_view TargetDisplayName(std::string_view target) {
  auto r = TargetRuntime(target);
  if (!r) return {};
  const catalog::Descriptor& d = catalog::Describe(*r);
  return d.hook_display_name.empty() ? d.display_name : d.hook_display_name;
}

std::optional<Error> BrokenTargetFile(const std::string& target, const std::string& level,
                                      const std::string& log_path, bool user_mode) {
  const TargetOps* ops = TargetOpsOf(target);
  if (ops == nullptr) return std::nullopt;
  auto record = json::Parse(ops->status(level, log_path, user_mode));
  if (!record || !record->is_object()) return std::nullopt;
  for (const json::Member& m : record->members()) {
    if (!m.key.ends_with("_path") || m.key == "binary_path" || !m.value.is_string()) continue;
    auto format = settingsfile::FormatOfPath(m.value.text());
    if (!format) continue;
    if (auto broken = settingsfile::CheckFile(m.value.text(), *format)) {
      return UnreadableConfigError{std::string(TargetDisplayName(target)), broken->path,
                                   errors::New(broken->problem)}
          .ToError();
    }
  }
  return std::nullopt;
}

Result<TargetInstallRecord> InstallTarget(const std::string& target, const std::string& level,
                                          const std::string& log_path, bool user_mode) {
  if (auto broken = BrokenTargetFile(target, level, log_path, user_mode)) return *broken;
  if (const TargetOps* ops = TargetOpsOf(target)) return ops->install(level, log_path, user_mode);
  return errors::New(std::string(TargetDisplayName(target)) + std::string(kHookNotSupportedSuffix));
}

Result<std::string> UninstallTarget(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode) {
  if (auto broken = BrokenTargetFile(target, level, log_path, user_mode)) return *broken;
  if (const TargetOps* ops = TargetOpsOf(target)) {
    return ops->uninstall(level, log_path, user_mode);
  }
  return errors::New(std::string(TargetDisplayName(target)) + std::string(kHookNotSupportedSuffix));
}

std::string TargetStatusRecord(const std::string& target, const std::string& level,
                               const std::string& log_path, bool user_mode) {
  if (const TargetOps* ops = TargetOpsOf(target)) return ops->status(level, log_path, user_mode);
  json::Value v = json::Value::Object();
  v.Set("installed", json::Value::Bool(false));
  std::string name(TargetDisplayName(target));
  if (name.empty()) name = target;
  v.Set("message", json::Value::String(name + " endpoint hook status is not available in this "
                                              "build"));
  return json::Encode(v, {.keep_value_order = true});
}

bool TargetInstalled(const std::string& target, const std::string& level,
                     const std::string& log_path, bool user_mode) {
  auto r = TargetRuntime(target);
  return r && TargetInstalled(*r, level, log_path, user_mode);
}

bool TargetInstalled(catalog::Runtime r, const std::string& level, const std::string& log_path,
                     bool user_mode) {
  const TargetOps* ops = Ops(r);
  if (ops == nullptr) return false;
  if (ops->installed != nullptr) return ops->installed(level, log_path, user_mode);
  auto record = json::Parse(ops->status(level, log_path, user_mode));
  if (!record) return false;
  const json::Value* installed = record->Find("installed");
  return installed != nullptr && installed->AsBool();
}

}  // namespace wispen::endpoint::hooks
