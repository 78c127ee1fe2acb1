#include "cmd/dashboard/hook_source.h"

#include "cmd/endpoint_hook_status.h"
#include "lib/json/json.h"

namespace wispen::cmd {

namespace {

std::string text(const json::Value& v, std::string_view key) {
  if (key.empty()) return "";
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

bool flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->AsBool();
}

}  // namespace

endpoint::dashboard::HookSourceStatus dashboardHookStatus(std::string_view target, std::string_view level,
                                                          const std::string& log_path, bool user_mode) {
  std::string record = hookStatusRecord(std::string(target), std::string(level), log_path, user_mode);
  auto parsed = json::Parse(record);
  json::Value v = parsed ? std::move(*parsed) : json::Value();
  endpoint::dashboard::HookSourceStatus s;
  s.installed = flag(v, "installed");
  s.needs_reinstall = flag(v, "needs_reinstall");
  s.disabled = flag(v, "disabled");
  s.shadowed_by = text(v, "shadowed_by");
  s.path = text(v, hookStatusPathKey(target));
  s.binary_path = text(v, "binary_path");
  s.message = text(v, "message");
  return s;
}

void UseInstallerHookStatuses() { endpoint::dashboard::hookStatusSource = dashboardHookStatus; }

}  // namespace wispen::cmd
