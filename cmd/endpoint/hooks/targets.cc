#include "cmd/endpoint/hooks/targets.h"

#include <algorithm>
#include <filesystem>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets_json.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace hooks = endpoint::hooks;
namespace harness = endpoint::harness;

namespace {

enum class Special { kNone, kGoose, kNeedsReinstall };

// One row of the status table: the record's member that names the runtime
// file, the display name of a runtime that reports through the installer
// frame, and the special status rule.
struct statusRow {
  std::string_view target;
  std::string_view path_key;
  Special special = Special::kNone;
};

constexpr statusRow kRows[] = {
    {"cursor", "hooks_json_path"},  {"codex", "hooks_path"},
    {"vscode", "hooks_path"},       {"factory", "settings_path"},
    {"opencode", "plugin_path"},    {"kilo", "plugin_path"},
    {"openhands", "hooks_path"},    {"kiro", "hooks_path"},
    {"goose", "hooks_path", Special::kGoose},
    {"kimi", "hooks_path"},         {"cortex", "hooks_path"},
    {"auggie", "settings_path"},    {"vibe", "hooks_path"},
    {"junie", "config_path"},       {"crush", "config_path"},
    {"dsh", "hooks_path"},          {"cline", "plugin_path"},
    {"pi", "extension_path"},       {"omp", "extension_path"},
    {"prime", "extension_path"},    {"omo", "extension_path"},
    {"amp", "plugin_path"},         {"openclaw", "plugin_path"},
    {"grok", "hooks_path"},         {"qwen", "settings_path"},
    {"muse", "hooks_path"},         {"hermes", "config_path"},
    {"devin-cli", "config_path"},   {"devin-desktop", "config_path"},
    {"antigravity", "config_path", Special::kNeedsReinstall},
    {"claude", "settings_path", Special::kNeedsReinstall},
};

const statusRow* RowOf(std::string_view target) {
  for (const statusRow& r : kRows) {
    if (r.target == target) return &r;
  }
  return nullptr;
}

bool BoolMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->AsBool();
}

std::string TextMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view hookStatusPathKey(std::string_view target) {
  const statusRow* row = RowOf(target);
  return row == nullptr ? std::string_view() : row->path_key;
}

Result<std::vector<std::string>> hookTargets(bool all, std::string_view harness_list,
                                             std::string_view level) {
  if (all) return harness::AllHookTargets(level);
  return harness::canonicalHookTargets(splitCSV(harness_list));
}

Result<std::vector<std::string>> inventoryHookTargets(bool all, bool hooks_view,
                                                      std::string_view harness_list,
                                                      std::string_view level) {
  if (hooks_view && !all && sys::TrimSpace(harness_list).empty()) {
    return harness::AllHookTargets(level);
  }
  return hookTargets(all, harness_list, level);
}

std::string defaultHookStatusRecord(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode) {
  if (target == "claude") {
    return hooks::EncodeClaudeStatus(hooks::ClaudeHookStatus(level, log_path, user_mode));
  }
  if (target == "goose") {
    return hooks::EncodeGooseStatus(hooks::GooseHookStatus(level, log_path, user_mode));
  }
  if (target == "muse") {
    return hooks::EncodeMuseStatus(hooks::MuseHookStatus(level, log_path, user_mode));
  }
  if (target == "dsh") {
    return hooks::EncodeDshStatus(hooks::DshHookStatus(level, log_path, user_mode));
  }
  if (target == "crush") {
    return hooks::EncodeCrushStatus(hooks::CrushHookStatus(level, log_path, user_mode));
  }
  using FileStatus = hooks::HookFileStatus (*)(const hooks::Level&, const std::string&, bool);
  struct fileRuntime {
    std::string_view target;
    FileStatus status;
  };
  static constexpr fileRuntime kFileRuntimes[] = {
      {"cursor", hooks::CursorHookStatus},       {"vscode", hooks::VSCodeHookStatus},
      {"openhands", hooks::OpenHandsHookStatus}, {"kiro", hooks::KiroHookStatus},
      {"grok", hooks::GrokHookStatus},           {"devin-cli", hooks::DevinHookStatus},
      {"devin-desktop", hooks::DevinDesktopHookStatus},
      {"antigravity", hooks::AntigravityHookStatus},
      {"codex", hooks::CodexHookStatus},         {"auggie", hooks::AuggieHookStatus},
      {"cortex", hooks::CortexHookStatus},       {"factory", hooks::FactoryHookStatus},
      {"junie", hooks::JunieHookStatus},         {"qwen", hooks::QwenHookStatus},
      {"amp", hooks::AmpHookStatus},             {"omo", hooks::OmoHookStatus},
      {"omp", hooks::OmpHookStatus},             {"pi", hooks::PiHookStatus},
      {"prime", hooks::PrimeHookStatus},
      {"hermes", hooks::HermesHookStatus},
      {"kimi", hooks::KimiHookStatus},           {"vibe", hooks::VibeHookStatus},
  };
  using PluginStatusFn = hooks::PluginStatus (*)(const hooks::Level&, const std::string&, bool);
  struct pluginRuntime {
    std::string_view target;
    PluginStatusFn status;
  };
  static constexpr pluginRuntime kPluginRuntimes[] = {
      {"cline", hooks::ClineHookStatus},
      {"kilo", hooks::KiloHookStatus},
      {"opencode", hooks::OpenCodeHookStatus},
      {"openclaw", hooks::OpenClawHookStatus},
  };
  for (const pluginRuntime& r : kPluginRuntimes) {
    if (r.target == target) return hooks::EncodePluginStatus(r.status(level, log_path, user_mode));
  }
  const statusRow* row = RowOf(target);
  for (const fileRuntime& r : kFileRuntimes) {
    if (r.target == target && row != nullptr) {
      return hooks::EncodeHookFileStatus(r.status(level, log_path, user_mode), row->path_key);
    }
  }
  json::Value v = json::Value::Object();
  v.Set("installed", json::Value::Bool(false));
  std::string name(hookTargetDisplayName(target));
  if (name.empty()) name = target;
  v.Set("message", json::Value::String(name + " endpoint hook status is not available in this "
                                              "build"));
  return json::Encode(v, {.keep_value_order = true});
}

hookStatusMap hookStatusesWithConfig(const std::vector<std::string>& targets,
                                     const runtimelog::config::Config& cfg,
                                     const std::string& level) {
  hookStatusMap out;
  auto canonical = harness::canonicalHookTargets(targets);
  if (!canonical) return out;
  for (const std::string& item : *canonical) {
    std::string name(sys::TrimSpace(item));
    const statusRow* row = RowOf(name);
    if (row == nullptr) continue;
    std::string text = hookStatusRecord(name, level, cfg.log_path, cfg.user_mode);
    auto parsed = json::Parse(text);
    json::Value record = parsed ? std::move(*parsed) : json::Value();
    hookTargetResult r;
    r.Target = name;
    r.Installed = BoolMember(record, "installed");
    r.Message = TextMember(record, "message");
    r.Path = TextMember(record, row->path_key);
    r.Status = r.Installed ? "configured" : "not_installed";
    switch (row->special) {
      case Special::kGoose:
        if (r.Installed) {
          if (BoolMember(record, "disabled")) {
            r.Status = "disabled";
          } else if (!TextMember(record, "shadowed_by").empty() &&
                     Contains(r.Message, "shadowed")) {
            r.Status = "shadowed";
          }
        }
        break;
      case Special::kNeedsReinstall:
        if (BoolMember(record, "needs_reinstall")) r.Status = "needs_reinstall";
        break;
      case Special::kNone:
        break;
    }
    r.Raw = std::move(record);
    out[name] = std::move(r);
  }
  return out;
}

std::string EncodeHookStatusMap(const hookStatusMap& statuses) {
  return json::Marshal(statuses, {.keep_value_order = true});
}

std::vector<std::string> installedHookTargets(bool user_mode, const std::string& log_path) {
  std::vector<std::string> targets = harness::AllHookTargets("user");
  if (std::find(targets.begin(), targets.end(), "claude") == targets.end()) {
    targets.insert(targets.begin(), "claude");
  }
  std::vector<std::string> out;
  for (const std::string& target : targets) {
    auto record = json::Parse(hookStatusRecord(target, "user", log_path, user_mode));
    if (!record) continue;
    const json::Value* installed = record->Find("installed");
    if (installed != nullptr && installed->AsBool()) out.push_back(target);
  }
  return out;
}

std::vector<std::string> hooksOnlyRuntimes(bool user_mode, const std::string& log_path) {
  std::error_code ec;
  if (std::filesystem::exists(runtimelog::config::ConfigPath(user_mode), ec) ||
      std::filesystem::exists(runtimelog::config::BaseDir(user_mode) / "install-manifest.json",
                              ec)) {
    return {};
  }
  std::vector<std::string> names;
  for (const std::string& target : installedHookTargets(user_mode, log_path)) {
    std::string_view name = hookTargetDisplayName(target);
    names.emplace_back(name.empty() ? target : std::string(name));
  }
  return names;
}

}  // namespace wispen::cmd
