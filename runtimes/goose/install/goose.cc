// goose: a plug-in folder of the system's own, .agents/plugins/wispen-endpoint,
// holding hooks/hooks.json in the Claude Code layout. The folder name is the
// system's, so every write and removal first checks the whole folder and
// stops at anything the system did not write. The status also tells when
// goose has the plug-in disabled or a project plug-in shadows it.
#include "runtimes/goose/install/goose.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/command_hooks_json.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

constexpr std::string_view kGooseName = "goose";
constexpr std::string_view kGoosePlatform = "goose";
constexpr std::string_view kGoosePluginName = "wispen-endpoint";

using gooseHookAction = CommandHookEntry;
using gooseHookRule = CommandHookGroup;

struct gooseHooksFile {
  std::map<std::string, std::vector<gooseHookRule>> Hooks;
};
constexpr auto JsonFields(json::Tag<gooseHooksFile>) {
  return json::List{json::Field{"hooks", &gooseHooksFile::Hooks}};
}

std::string goosePathRoot() {
  const std::string root = sys::GetenvOr("GOOSE_PATH_ROOT");
  if (root.empty() || !fs::path(root).is_absolute()) return "";
  return detail::cleanPath(root);
}

Result<fs::path> goosePluginDirForHome(const std::string& home, const Level& level) {
  if (level.empty() || level == kLevelUser) {
    std::string base = goosePathRoot();
    if (base.empty()) base = home;
    if (base.empty()) {
      return errors::New("home directory is required to resolve the goose plugin path");
    }
    return fs::path(base) / ".agents" / "plugins" / kGoosePluginName;
  }
  if (level == kLevelProject) {
    auto cwd = WorkingDir();
    if (!cwd) return cwd.error();
    return fs::path(*cwd) / ".agents" / "plugins" / kGoosePluginName;
  }
  return UnknownLevelError(level);
}

std::string UserHomeOrEmpty() {
  auto home = UserHomeDir();
  return home ? *home : std::string();
}

std::string gooseUserSettingsPathForHome(const std::string& home) {
  std::string base = goosePathRoot();
  if (base.empty()) base = home;
  if (base.empty()) return "";
  return (fs::path(base) / ".config" / "goose" / "settings.json").string();
}

bool gooseIgnorableEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(entry.symlink_status(ec))) return false;
  const std::string name = entry.path().filename().string();
  if (name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini") return true;
  if (name.starts_with("._") || name.ends_with("~")) return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  return ext == ".bak" || ext == ".swp" || ext == ".orig";
}

// The entries of a folder in name order.
Result<std::vector<fs::directory_entry>> SortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(*it);
  }
  if (ec) return errors::Errorf("read {}: {}", dir.string(), ec.message());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

// The type of a path without following a link; nullopt when it is missing.
Result<std::optional<fs::file_status>> Lstat(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return std::optional<fs::file_status>();
  if (ec) return errors::Errorf("lstat {}: {}", p.string(), ec.message());
  return std::optional<fs::file_status>(st);
}

Status gooseHookFileIsWispens(const fs::path& file) {
  auto bytes = detail::readHookFile(file);
  if (!bytes) return bytes.error();
  if (!*bytes || sys::TrimSpace(**bytes).empty()) return {};
  auto v = json::Parse(**bytes);
  if (!v || !v->is_object()) {
    Error cause = v ? detail::typeMismatch(v->kind(), "an object") : v.error();
    return errors::Errorf(
        "{} is not valid JSON; refusing to overwrite or remove a plugin file Wispen cannot "
        "verify as its own: {}",
        file.string(), cause.Message());
  }
  for (const json::Member& m : v->members()) {
    if (m.key != "hooks") {
      return errors::Errorf(
          "{} has top-level key {} that Wispen does not write; refusing to overwrite or remove a "
          "plugin file Wispen did not create",
          file.string(), textquote::Quote(m.key));
    }
  }
  gooseHooksFile decoded;
  if (auto st = json::Unmarshal(**bytes, decoded); !st) {
    return errors::Errorf(
        "{} has an unexpected hooks schema; refusing to overwrite or remove it: {}", file.string(),
        st.error().Message());
  }
  for (const auto& [event, rules] : decoded.Hooks) {
    for (const gooseHookRule& rule : rules) {
      for (const gooseHookAction& a : rule.Hooks) {
        if ((!a.Type.empty() && a.Type != "command") ||
            !hookcmd::IsEndpointHook(a.Command, kGoosePlatform)) {
          return errors::Errorf(
              "{} already defines a hook on {} that Wispen did not write; Wispen owns the {} "
              "plugin directory, so it will not overwrite or remove it",
              file.string(), event, kGoosePluginName);
        }
      }
    }
  }
  return {};
}

Status goosePluginDirIsWispens(const fs::path& hooks_file) {
  const fs::path hooks_dir = hooks_file.parent_path();
  const fs::path plugin_dir = hooks_dir.parent_path();
  auto st = Lstat(plugin_dir);
  if (!st) return st.error();
  if (!*st) return {};
  if ((*st)->type() != fs::file_type::directory) {
    return errors::Errorf(
        "{} already exists and is not a Wispen-owned plugin directory; refusing to modify it",
        plugin_dir.string());
  }
  auto entries = SortedEntries(plugin_dir);
  if (!entries) return entries.error();
  for (const fs::directory_entry& e : *entries) {
    if (e.path().filename() == "hooks" || gooseIgnorableEntry(e)) continue;
    return errors::Errorf(
        "{} already exists and contains {}, which Wispen did not write; Wispen owns the {} plugin "
        "directory name, so it will not overwrite or remove it",
        plugin_dir.string(), textquote::Quote(e.path().filename().string()), kGoosePluginName);
  }
  st = Lstat(hooks_dir);
  if (!st) return st.error();
  if (!*st) return {};
  if ((*st)->type() != fs::file_type::directory) {
    return errors::Errorf(
        "{} already exists and is not a Wispen-owned hooks directory; refusing to modify it",
        hooks_dir.string());
  }
  entries = SortedEntries(hooks_dir);
  if (!entries) return entries.error();
  for (const fs::directory_entry& e : *entries) {
    if (e.path().filename() == "hooks.json" || gooseIgnorableEntry(e)) continue;
    return errors::Errorf(
        "{} already contains {}, which Wispen did not write; refusing to modify it",
        hooks_dir.string(), textquote::Quote(e.path().filename().string()));
  }
  st = Lstat(hooks_file);
  if (!st) return st.error();
  if (!*st) return {};
  if ((*st)->type() == fs::file_type::symlink || (*st)->type() == fs::file_type::directory) {
    return errors::Errorf("{} already exists and is not a regular file; refusing to modify it",
                          hooks_file.string());
  }
  return gooseHookFileIsWispens(hooks_file);
}

bool isGooseInstalledAt(const fs::path& hooks_file) {
  auto bytes = detail::readHookFile(hooks_file);
  if (!bytes || !*bytes) return false;
  gooseHooksFile decoded;
  if (auto st = json::Unmarshal(**bytes, decoded); !st) return false;
  for (const auto& [event, rules] : decoded.Hooks) {
    for (const gooseHookRule& rule : rules) {
      for (const gooseHookAction& a : rule.Hooks) {
        if (hookcmd::IsEndpointHook(a.Command, kGoosePlatform)) return true;
      }
    }
  }
  return false;
}

Status installGooseHooks(const fs::path& hooks_file, const fs::path& program,
                         const std::string& log, const fs::path& config) {
  if (auto st = goosePluginDirIsWispens(hooks_file); !st) return st;
  static constexpr CommandHookRow kRows[] = {
      {"SessionStart", "session-start", 10},   {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 10},          {"PostToolUse", "post-tool", 10},
      {"PostToolUseFailure", "post-tool", 10}, {"Stop", "stop", 45},
      {"SessionEnd", "session-end", 45},
  };
  const std::string prefix =
      endpointCommandPrefix(kGoosePlatform, program.string(), log, config.string());
  gooseHooksFile file;
  file.Hooks = CommandHookGroups(kRows, prefix);
  if (auto st = sys::MkdirAll(hooks_file.parent_path(), 0755); !st) return st;
  return foreignfile::Write(hooks_file, json::Marshal(file, json::WriteOptions{.indent = true}),
                            0644);
}

void removeGooseIgnorableEntries(const fs::path& dir) {
  auto entries = SortedEntries(dir);
  if (!entries) return;
  for (const fs::directory_entry& e : *entries) {
    if (!gooseIgnorableEntry(e)) continue;
    std::error_code ec;
    fs::remove(e.path(), ec);
  }
}

Result<bool> removeGooseHooks(const fs::path& hooks_file) {
  auto st = Lstat(hooks_file);
  if (!st) return st.error();
  if (!*st) return false;
  if (auto owned = goosePluginDirIsWispens(hooks_file); !owned) return owned.error();
  if (!isGooseInstalledAt(hooks_file)) return false;
  if (auto del = detail::deleteHookFile(hooks_file); !del) return del.error();
  for (const fs::path& dir : {hooks_file.parent_path(), hooks_file.parent_path().parent_path()}) {
    removeGooseIgnorableEntries(dir);
    std::error_code ec;
    fs::remove(dir, ec);  // goes only when empty
  }
  return true;
}

bool gooseDirExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool sameGooseDir(const fs::path& a, const fs::path& b) {
  if (detail::cleanPath(a.string()) == detail::cleanPath(b.string())) return true;
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec) return true;
  std::error_code ea, eb;
  fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  return !ea && !eb && detail::cleanPath(ra.string()) == detail::cleanPath(rb.string());
}

// The plug-in folder disabled in goose's config.yaml.
bool goosePluginDisabledInConfigYAML(const std::string& config, const fs::path& plugin_dir) {
  if (config.empty()) return false;
  auto bytes = detail::readHookFile(config);
  if (!bytes || !*bytes || sys::TrimSpace(**bytes).empty()) return false;
  auto tree = yaml::ParseYaml(**bytes);
  if (!tree) return false;
  auto v = yaml::YamlToJson(*tree);
  if (!v || !v->is_object()) return false;
  const json::Value* plugins = v->Find("plugins");
  if (plugins == nullptr || !plugins->is_object()) return false;
  for (const json::Member& m : plugins->members()) {
    const json::Value* enabled = m.value.is_object() ? m.value.Find("enabled") : nullptr;
    if (enabled != nullptr && enabled->is_bool() && !enabled->AsBool() &&
        sameGooseDir(m.key, plugin_dir)) {
      return true;
    }
  }
  return false;
}

// +1 disabled, -1 enabled, 0 says nothing.
int readGoosePluginSetting(const fs::path& file) {
  auto bytes = detail::readHookFile(file);
  if (!bytes || !*bytes) return 0;
  auto v = json::Parse(**bytes);
  if (!v || !v->is_object()) return 0;
  auto lists = [&](std::string_view key) {
    const json::Value* l = v->Find(key);
    if (l == nullptr || !l->is_array()) return false;
    for (const json::Value& item : l->items()) {
      if (item.is_string() && item.text() == kGoosePluginName) return true;
    }
    return false;
  };
  if (lists("disabledPlugins")) return 1;
  if (lists("enabledPlugins")) return -1;
  return 0;
}

struct gooseDisable {
  bool disabled = false;
  std::string file;
};

gooseDisable goosePluginDisabled(const fs::path& plugin_dir) {
  const std::string home = UserHomeOrEmpty();
  const std::string config = GooseConfigPathForHome(home);
  if (goosePluginDisabledInConfigYAML(config, plugin_dir)) return {true, config};
  std::vector<fs::path> settings;
  if (auto cwd = WorkingDir(); cwd) {
    settings.push_back(fs::path(*cwd) / ".config" / "goose" / "settings.local.json");
    settings.push_back(fs::path(*cwd) / ".config" / "goose" / "settings.json");
  }
  if (std::string user = gooseUserSettingsPathForHome(home); !user.empty()) {
    settings.emplace_back(user);
  }
  for (const fs::path& f : settings) {
    int r = readGoosePluginSetting(f);
    if (r > 0) return {true, f.string()};
    if (r < 0) return {};
  }
  return {};
}

GooseStatus gooseStatusFromRuntime(const runtimeHookResult& r, const Level& level) {
  GooseStatus s = detail::ownStatusFromResult<GooseStatus, &GooseStatus::HooksPath>(r);
  if (!s.Installed || s.HooksPath.empty()) return s;
  const fs::path plugin_dir = fs::path(s.HooksPath).parent_path().parent_path();
  gooseDisable d = goosePluginDisabled(plugin_dir);
  if (d.disabled) {
    s.Disabled = true;
    s.DisabledIn = d.file;
    s.Message =
        fmt::format("goose endpoint hooks are installed, but the {} plugin is disabled in {}",
                    kGoosePluginName, d.file);
  }
  if (level.empty() || level == kLevelUser) {
    auto project = goosePluginDirForHome(UserHomeOrEmpty(), std::string(kLevelProject));
    if (project && !sameGooseDir(*project, plugin_dir) && gooseDirExists(*project)) {
      s.ShadowedBy = project->string();
      if (!s.Disabled && !isGooseInstalledAt(*project / "hooks" / "hooks.json")) {
        s.Message = "goose endpoint hooks are installed, but shadowed by project plugin at " +
                    project->string();
      }
    }
  }
  return s;
}

}  // namespace

Result<fs::path> GoosePluginPathForHome(const std::string& home, const Level& level) {
  auto dir = goosePluginDirForHome(home, level);
  if (!dir) return dir.error();
  return *dir / "hooks" / "hooks.json";
}

Result<fs::path> GoosePluginPath(const Level& level) {
  return GoosePluginPathForHome(UserHomeOrEmpty(), level);
}

std::string GooseConfigPathForHome(const std::string& home) {
  const std::string root = goosePathRoot();
  if (!root.empty()) return (fs::path(root) / "config" / "config.yaml").string();
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) {
    return (fs::path(xdg) / "goose" / "config.yaml").string();
  }
  if (home.empty()) return "";
  return (fs::path(home) / ".config" / "goose" / "config.yaml").string();
}

std::string EncodeGooseStatus(const GooseStatus& status) {
  return detail::StatusWriter()
      .Bool("installed", status.Installed)
      .Flag("disabled", status.Disabled)
      .Text("disabled_in", status.DisabledIn)
      .Text("shadowed_by", status.ShadowedBy)
      .Text("binary_path", status.BinaryPath)
      .Text("hooks_path", status.HooksPath)
      .Text("message", status.Message)
      .Take();
}

const runtimeHooks& GooseRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kGooseName), GoosePluginPath, installGooseHooks,
                       removeGooseHooks, isGooseInstalledAt};
  return *kRecord;
}

Result<GooseStatus> InstallGoose(const Level& level, const std::string& log_path, bool user_mode) {
  auto path = GoosePluginPath(level);
  if (!path) return path.error();
  if (auto st = goosePluginDirIsWispens(*path); !st) return st.error();
  auto r = installRuntimeHooks(GooseRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return gooseStatusFromRuntime(*r, level);
}

Result<GooseStatus> UninstallGoose(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = uninstallRuntimeHooks(GooseRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  GooseStatus s;
  s.Installed = r->Installed;
  s.HooksPath = r->SettingsPath;
  s.Message = r->Message;
  return s;
}

GooseStatus GooseHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return gooseStatusFromRuntime(runtimeHookStatus(GooseRuntime(), level, log_path, user_mode),
                                level);
}

}  // namespace wispen::endpoint::hooks
