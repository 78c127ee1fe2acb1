#include "runtimes/opencode/install/opencode.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

Result<fs::path> opencodeDefaultConfigDir(const std::string& home) {
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(AbsoluteCleanPath(xdg)) / "opencode";
  if (!home.empty()) return fs::path(home) / ".config" / "opencode";
  return errors::New("home directory is required to resolve opencode's config directory");
}

std::optional<fs::path> StaleOpenCodePlugin(const Level& level) {
  auto dir = opencodeDefaultConfigDir(PluginHome());
  Result<fs::path> candidate =
      dir ? Result<fs::path>(*dir / "plugins" / kPluginFileName) : Result<fs::path>(dir.error());
  return StaleDefaultPlugin(kOpenCodeMarker, "OPENCODE_CONFIG_DIR", candidate, level,
                            OpenCodePluginPath);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(path), ec);
  std::string s = ec ? fs::path(path).lexically_normal().string() : c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool HasPluginExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string_view ext = std::string_view(path).substr(dot);
  return ext == ".ts" || ext == ".js";
}

// A working-directory-relative path as the absolute form opencode loads.
std::string AbsoluteFrom(const std::string& cwd, const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = fs::path(cwd) / p;
  return p.lexically_normal().string();
}

PluginStatus MarkIgnoredOpenCodePlugins(PluginStatus s) {
  auto cwd = WorkingDir();
  if (!cwd) return s;
  const std::vector<std::string> loaded = detail::opencodeLoadedPlugins(PluginHome(), *cwd);
  // A project-level path is relative to the working directory; the load
  // order names files absolutely.
  const std::string own = AbsoluteFrom(*cwd, s.plugin_path);
  if (loaded.empty() || (loaded.size() == 1 && AbsoluteFrom(*cwd, loaded[0]) == own)) return s;
  s.ignored_plugin_paths.assign(loaded.begin() + 1, loaded.end());
  if (AbsoluteFrom(*cwd, loaded[0]) == own) {
    s.message += fmt::format(
        "; OpenCode never runs the other Wispen plugin copies at {}, because the one at {} loads "
        "first with the same plugin ID: remove them",
        Join(s.ignored_plugin_paths, ", "), loaded[0]);
  } else {
    s.installed = false;
    s.message = fmt::format(
        "OpenCode never runs the Wispen plugin at {}: the copy at {} loads first with the same "
        "plugin ID, and OpenCode runs only that one. Remove one of them.",
        s.plugin_path, loaded[0]);
  }
  return s;
}

PluginStatus OpenCodeRule(PluginStatus s, const Level&) {
  return MarkIgnoredOpenCodePlugins(std::move(s));
}

Result<std::string> RenderOpenCode(const std::string& handler, const std::string& log_path,
                                   const std::string& config_path) {
  return renderOpenCodePluginTemplate(ExtensionTemplate("opencode"), handler, log_path,
                                      config_path);
}

const PluginRuntime kOpenCode{
    .display = "opencode",
    .word = "opencode",
    .marker = kOpenCodeMarker,
    .path = OpenCodePluginPath,
    .render = RenderOpenCode,
    .installed_rule = OpenCodeRule,
};

}  // namespace

Result<std::string> renderOpenCodePluginTemplate(std::string_view templ, const std::string& handler,
                                                 const std::string& log_path,
                                                 const std::string& config_path) {
  std::string text(templ);
  detail::replaceAllText(text, kManagedMarkerPlaceholder, kOpenCodeMarker);
  detail::replaceAllText(
      text, kPluginCommandPlaceholder,
      detail::jsStringLiteral(PluginHookLine("opencode", handler, log_path, config_path)));
  if (detail::containsText(text, kPluginPlaceholderPrefix)) {
    return errors::New("opencode plugin template contains unresolved Wispen placeholders");
  }
  return text;
}

Result<fs::path> OpenCodeConfigDir(const std::string& home) {
  const std::string dir = sys::GetenvOr("OPENCODE_CONFIG_DIR");
  if (!dir.empty()) return fs::path(AbsoluteCleanPath(dir));
  return opencodeDefaultConfigDir(home);
}

fs::path DefaultOpenCodeMachineConfigDir() { return fs::path("/etc/opencode"); }

Result<fs::path> OpenCodePluginPath(const Level& level) {
  if (level == kLevelProject) {
    return PluginProjectPath({".opencode", "plugins", kPluginFileName});
  }
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto dir = OpenCodeConfigDir(PluginHome());
  if (!dir) return dir.error();
  return *dir / "plugins" / kPluginFileName;
}

const runtimeHooks& OpenCodeRuntime() {
  static const runtimeHooks* r = new runtimeHooks(PluginRuntimeHooks(kOpenCode));
  return *r;
}

Result<OpenCodeStatus> InstallOpenCode(const Level& level, const std::string& log_path,
                                       bool user_mode) {
  auto r = installRuntimeHooks(OpenCodeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  OpenCodeStatus s = PluginStatusOf(kOpenCode, *r, level);
  // Left in place: sessions started without OPENCODE_CONFIG_DIR use it.
  if (auto stale = StaleOpenCodePlugin(level)) s.default_plugin_path = stale->string();
  return s;
}

Result<OpenCodeStatus> UninstallOpenCode(const Level& level, const std::string& log_path,
                                         bool user_mode) {
  auto r = uninstallRuntimeHooks(OpenCodeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  OpenCodeStatus s = PluginStatusOf(kOpenCode, *r, level);
  if (auto stale = StaleOpenCodePlugin(level)) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
    s.default_plugin_path = stale->string();
    s.message += fmt::format("; also removed the Wispen plugin at {}", stale->string());
  }
  return s;
}

OpenCodeStatus OpenCodeHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return PluginStatusOf(kOpenCode, runtimeHookStatus(OpenCodeRuntime(), level, log_path, user_mode),
                        level);
}

namespace detail {

std::vector<std::string> opencodeProjectDirs(const std::string& cwd,
                                             const std::vector<std::string>& exclusions) {
  std::vector<std::string> excluded;
  for (const std::string& e : exclusions) {
    if (!e.empty()) excluded.push_back(Canonical(e));
  }
  auto is_excluded = [&](const std::string& c) {
    return std::find(excluded.begin(), excluded.end(), c) != excluded.end();
  };
  if (is_excluded(Canonical(cwd))) return {};
  std::vector<std::string> out;
  fs::path dir = fs::path(cwd).lexically_normal();
  while (true) {
    const fs::path candidate = dir / ".opencode";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !is_excluded(Canonical(candidate.string()))) {
      out.insert(out.begin(), candidate.string());
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return out;
}

std::vector<std::string> opencodeLoadedPlugins(const std::string& home, const std::string& cwd) {
  std::vector<std::string> folders;
  std::string config;
  if (auto dir = OpenCodeConfigDir(home); dir && !dir->empty()) {
    config = dir->string();
    folders.push_back(config);
  }
  const std::string machine = opencodeMachineConfigDir().string();
  for (const std::string& d : opencodeProjectDirs(cwd, {config, machine})) folders.push_back(d);
  if (!machine.empty()) folders.push_back(machine);
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::vector<std::string> entries;
    for (std::string_view sub : {"plugin", "plugins"}) {
      std::error_code ec;
      fs::directory_iterator it(fs::path(folder) / sub, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path().string());
      }
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) {
      if (HasPluginExtension(e) && OwnPluginAt(kOpenCodeMarker, e)) out.push_back(e);
    }
  }
  return out;
}

}  // namespace detail

}  // namespace wispen::endpoint::hooks
