// Points Claude Code's OpenTelemetry export at the local collector and takes it
// out again, keeping the rest of its file and a dated copy of it as it was.
#include "runtimes/claude/install/otel/otel.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/otelconfig/otelconfig.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/claude/install/otelenv/claudeotel.h"
#include "runtimes/claude/store/locations.h"

extern char** environ;

namespace wispen::runtimes::claude::install::otel {

namespace detail = endpoint::harness::detail;
using endpoint::harness::ConfigHome;
using endpoint::harness::decodeSettings;
using endpoint::harness::EncodeSettings;
using endpoint::harness::readSettingsForUpdate;
using endpoint::harness::settingText;
using endpoint::harness::WriteSettings;

namespace {

// The environment object of a Claude Code settings text; empty when there
// is none or the text is not an object.
json::Value ClaudeEnvOf(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return json::Value::Object();
  const json::Value* env = parsed->Find("env");
  return env != nullptr && env->is_object() ? *env : json::Value::Object();
}

// The file's new text: `after` spliced into the text it holds now, so the
// user's layout and key order outside the variables stay; laid out afresh
// when there is no file or the splice cannot follow it.
std::string KeepLayout(const std::string& path, const json::Value& after) {
  auto bytes = foreignfile::Read(path);
  std::optional<std::string> before;
  if (bytes) before = std::move(*bytes);
  return endpoint::hooks::KeepJSONLayout(before, EncodeSettings(after));
}

}  // namespace

Result<std::string> ConfigureClaude(const std::string& endpoint, bool, bool capture) {
  auto home = ConfigHome();
  if (!home) return home.error();
  const std::string path =
      detail::Join(claudesession::InstallConfigDir(*home).folder, "settings.json");
  auto settings = readSettingsForUpdate("Claude", path);
  if (!settings) return settings.error();
  json::Value env;
  if (const json::Value* e = settings->Find("env"); e != nullptr && e->is_object()) {
    env = *e;
  } else {
    env = json::Value::Object();
  }
  std::map<std::string, std::string> existing;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    existing[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const json::Member& m : env.members()) {
    existing[m.key] = settingText(&m.value).value_or("");
  }
  for (const auto& [name, value] : claudeotel::OTLPEnv(endpoint, existing)) {
    env.Set(name, json::Value::String(value));
  }
  auto raw_on = [&] {
    const json::Value* v = env.Find("OTEL_LOG_RAW_API_BODIES");
    return v != nullptr && claudeotel::InlineRawBodies(settingText(v).value_or(""));
  };
  if (capture) {
    if (env.Find("OTEL_LOG_RAW_API_BODIES") == nullptr) {
      env.Set("OTEL_LOG_RAW_API_BODIES", json::Value::String("1"));
    }
    if (env.Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH") == nullptr && raw_on()) {
      env.Set("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH",
              json::Value::String(std::string(claudeotel::kContentMaxLength)));
    }
  } else {
    if (raw_on()) env.Erase("OTEL_LOG_RAW_API_BODIES");
    const json::Value* len = env.Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
    if (len != nullptr && settingText(len).value_or("") == claudeotel::kContentMaxLength) {
      env.Erase("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
    }
  }
  settings->Set("env", std::move(env));
  if (auto st = WriteSettings(path, KeepLayout(path, *settings)); !st) return st.error();
  return path;
}

Result<bool> UnconfigureClaude(const std::string& path, std::optional<std::string_view> before) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  auto settings = decodeSettings("Claude", path, *bytes);
  if (!settings) return settings.error();
  const json::Value* found = settings->Find("env");
  if (found == nullptr || !found->is_object()) return false;
  json::Value env = *found;
  // Every variable the configurator may have written: the fixed pairs, the
  // neutralised overrides of the variables this file sets, and the raw-body
  // switches.
  std::map<std::string, std::string> present;
  for (const json::Member& m : env.members()) present[m.key] = "set";
  std::set<std::string> own;
  for (const auto& [name, value] : claudeotel::OTLPEnv("", present)) own.insert(name);
  own.insert("OTEL_LOG_RAW_API_BODIES");
  own.insert("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
  const json::Value old_env = before ? ClaudeEnvOf(*before) : json::Value::Object();
  bool changed = false;
  for (const std::string& name : own) {
    const json::Value* now = env.Find(name);
    if (now == nullptr) continue;
    if (const json::Value* was = old_env.Find(name); was != nullptr) {
      if (json::Encode(*was) != json::Encode(*now)) {
        env.Set(name, *was);
        changed = true;
      }
      continue;
    }
    env.Erase(name);
    changed = true;
  }
  if (!changed) return false;
  if (env.members().empty() && (!before || ClaudeEnvOf(*before).members().empty())) {
    settings->Erase("env");
  } else {
    settings->Set("env", std::move(env));
  }
  if (auto st = WriteSettings(path, KeepLayout(path, *settings)); !st) return st.error();
  return true;
}

bool ClaudeSettingsFileNamed(const std::string& path) {
  return std::filesystem::path(path).filename() == "settings.json";
}

}  // namespace wispen::runtimes::claude::install::otel
