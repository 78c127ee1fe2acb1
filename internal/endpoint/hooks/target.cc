#include "internal/endpoint/hooks/target.h"

namespace wispen::endpoint::hooks {

bool RecordFlag(const json::Value& record, std::string_view key) {
  const json::Value* m = record.Find(key);
  return m != nullptr && m->AsBool();
}

std::string RecordText(const json::Value& record, std::string_view key) {
  const json::Value* m = record.Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::string NeedsReinstallFields(const json::Value& record, const std::string& path) {
  std::string out;
  if (RecordFlag(record, "needs_reinstall")) out += " needs_reinstall=true";
  return out + " path=" + path;
}

std::string NeedsReinstallWord(const json::Value& record, bool) {
  return RecordFlag(record, "needs_reinstall") ? "needs_reinstall" : "";
}

TargetInstallRecord RecordOf(const HookFileStatus& s) {
  TargetInstallRecord r;
  r.Path = s.path;
  r.Message = s.message;
  return r;
}

TargetInstallRecord RecordOf(const PluginStatus& s) {
  TargetInstallRecord r;
  r.Path = s.plugin_path;
  r.Message = s.message;
  r.DefaultPluginPath = s.default_plugin_path;
  r.IgnoredPluginPaths = s.ignored_plugin_paths;
  r.ConfigAdvice = s.config_advice;
  return r;
}

}  // namespace wispen::endpoint::hooks
