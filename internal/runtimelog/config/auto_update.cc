#include "internal/runtimelog/config/auto_update.h"

#include <utility>

#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::runtimelog::config {

namespace {

// The mode the configuration file at `path` sets ("" when none).
Result<std::string> AutoUpdateModeAt(const std::filesystem::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return bytes.error();
  auto doc = json::Parse(*bytes);
  if (!doc) return doc.error();
  if (!doc->is_object()) return errors::New("configuration is not a JSON object");
  const json::Value* au = doc->Find("auto_update");
  if (au == nullptr || au->is_null()) return std::string();
  if (!au->is_object()) return errors::New("auto_update is not an object");
  const json::Value* mode = au->Find("mode");
  if (mode == nullptr || mode->is_null()) return std::string();
  if (!mode->is_string()) return errors::New("auto_update.mode is not a string");
  return mode->text();
}

}  // namespace

std::string ConfiguredAutoUpdateMode() {
  auto first = AutoUpdateModeAt(SystemConfigPath());
  if (first) return *first;
  if (!errors::Is(first.error(), sys::ErrNotExist)) return "";
  auto second = AutoUpdateModeAt(ConfigPath(true));
  return second ? *second : "";
}

Status SetAutoUpdateModeAt(const std::filesystem::path& path, const std::string& mode) {
  auto bytes = sys::ReadFile(path);
  std::string encoded;
  if (!bytes) {
    if (!errors::Is(bytes.error(), sys::ErrNotExist)) return bytes.error();
    Config cfg = Default(false, SystemLogPath().string());
    cfg.auto_update = AutoUpdate{mode};
    encoded = json::Marshal(cfg, json::WriteOptions{.indent = true});
    if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st;
  } else {
    auto doc = json::Parse(*bytes);
    if (!doc) return doc.error();
    if (!doc->is_object()) return errors::New("configuration is not a JSON object");
    json::Value au = json::Value::Object();
    au.Set("mode", json::Value::String(mode));
    doc->Set("auto_update", std::move(au));
    encoded = json::Encode(*doc, json::WriteOptions{.indent = true});
  }
  return RewriteConfig(false, path, encoded, false);
}

}  // namespace wispen::runtimelog::config
