// Cline, Kilo Code and opencode plug-ins: paths, rendering, refusal, removal
// and the status rules that find copies the runtime will not run, runs
// twice or loads from another folder first.
#include "internal/endpoint/hooks/plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "runtimes/cline/store/store.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "wispen.ts";
constexpr std::string_view kPlaceholderPrefix = "__WISPEN_";
constexpr std::string_view kCommandPlaceholder = "\"__WISPEN_COMMAND__\"";

bool IsProject(const Level& level) { return level == kLevelProject; }
using detail::IsUser;

fs::path ProjectPath(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (std::string_view part : parts) p /= fs::path(part);
  return p.make_preferred();
}

std::string AbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string HomeOrEmpty() {
  auto home = UserHomeDir();
  return home ? *home : std::string();
}

// The text rows Kilo Code's copy of the opencode template changes.
struct rebrand {
  std::string_view from;
  std::string_view to;
};
constexpr rebrand kKiloRebrand[] = {
    {"// Wispen endpoint telemetry plugin for opencode.",
     "// Wispen endpoint telemetry plugin for Kilo Code."},
    {"// Managed by wispen endpoint hooks install --harness opencode.",
     "// Managed by wispen endpoint hooks install --harness kilo."},
    {"Symbol(\"wispen.opencode.cleanupSession\")", "Symbol(\"wispen.kilo.cleanupSession\")"},
    {"WISPEN_OPENCODE_DEBUG", "WISPEN_KILO_DEBUG"},
    {"// OpenCode 2.x gives plug-ins no logger of their own, so debug lines go\n"
     "// to a private file under the user's home.\n",
     "// Kilo gives plug-ins no logger of their own, so debug lines go to a\n"
     "// private file under the user's home.\n"},
    {"opencode-plugin-debug.log", "kilo-plugin-debug.log"},
    {"service: \"wispen-opencode-plugin\"", "service: \"wispen-kilo-plugin\""},
    {"Symbol.for(\"wispen.opencode.testSender\")", "Symbol.for(\"wispen.kilo.testSender\")"},
    {"// Wispen telemetry must never interrupt opencode execution.",
     "// Wispen telemetry must never interrupt Kilo execution."},
    {"// OpenCode 2.x reads the default export's `setup` and calls it once per\n"
     "// location with a context; OpenCode 1.x reads `server` (or calls the\n"
     "// plug-in function itself) and uses the hook object it returns. Both paths\n"
     "// end in the same handlers, so both send the same payloads.\n",
     "// Kilo 2.x reads the default export's `setup` and calls it once per\n"
     "// location with a context; Kilo 1.x reads `server` (or calls the plug-in\n"
     "// function itself) and uses the hook object it returns. Both paths end in\n"
     "// the same handlers, so both send the same payloads.\n"},
    {"// The step is the one event that always names the model: OpenCode",
     "// The step is the one event that always names the model: Kilo"},
    {"opencode: ctx?.app?.version,", "kilo: ctx?.app?.version,"},
};

// The POSIX hook line of a platform: the prefix and the event word.
std::string HookLine(std::string_view platform, const std::string& handler,
                     const std::string& log_path, const std::string& config_path) {
  return endpointCommandPrefix(platform, handler, log_path, config_path) + " " +
         std::string(platform) + "-event";
}

// The three plug-in runtimes that write one wispen.ts.
enum class pluginKind { kCline, kKilo, kOpenCode };

struct pluginInfo {
  pluginKind kind;
  std::string_view display;  // the frame's display name
  std::string_view word;     // the name in plug-in messages
  std::string_view marker;
};

const pluginInfo kCline{pluginKind::kCline, "Cline", "Cline", kClineMarker};
const pluginInfo kKilo{pluginKind::kKilo, "Kilo Code", "Kilo", kKiloMarker};
const pluginInfo kOpenCode{pluginKind::kOpenCode, "opencode", "opencode", kOpenCodeMarker};

Result<std::string> RenderFor(const pluginInfo& p, const fs::path& handler,
                              const std::string& log_path, const fs::path& config_path) {
  switch (p.kind) {
    case pluginKind::kCline:
      return renderClinePluginTemplate(ExtensionTemplate("cline"), handler.string(), log_path,
                                       config_path.string());
    case pluginKind::kKilo:
      return renderKiloPluginTemplate(ExtensionTemplate("opencode"), handler.string(), log_path,
                                      config_path.string());
    case pluginKind::kOpenCode:
      return renderOpenCodePluginTemplate(ExtensionTemplate("opencode"), handler.string(), log_path,
                                          config_path.string());
  }
  return errors::New("unknown plugin");
}

Status WritePlugin(const pluginInfo& p, const fs::path& path, const fs::path& handler,
                   const std::string& log_path, const fs::path& config_path) {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (*existing && !detail::containsText(**existing, p.marker)) {
    return errors::Errorf("refusing to overwrite unmanaged {} plugin at {}", p.word, path.string());
  }
  auto text = RenderFor(p, handler, log_path, config_path);
  if (!text) return text.error();
  return detail::writeWholeFile(path, *text);
}

Result<bool> RemoveOwn(std::string_view marker, const fs::path& path) {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (!*existing || !detail::containsText(**existing, marker)) return false;
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

bool OwnAt(std::string_view marker, const fs::path& path) {
  auto existing = detail::readHookFile(path);
  return existing && *existing && detail::containsText(**existing, marker);
}

// Whether the plug-in text names the handler: Cline as a JSON string,
// Kilo Code and opencode as the quoted path inside the command literal.
bool NamesHandler(const pluginInfo& p, std::string_view text, const std::string& handler) {
  if (p.kind == pluginKind::kCline) return extensionReferencesBinary(text, handler);
  std::string literal = detail::jsStringLiteral(detail::posixQuote(handler));
  return detail::containsText(text, std::string_view(literal).substr(1, literal.size() - 2));
}

// Reachability steps shared by the three runtimes (Kilo's KILO_PURE test
// first).
PluginStatus Reachable(const pluginInfo& p, PluginStatus s) {
  if (!s.installed) return s;
  if (p.kind == pluginKind::kKilo && sys::GetenvOr("KILO_PURE") == "1") {
    s.installed = false;
    s.message =
        "Kilo plugin is installed, but KILO_PURE=1 disables all external plugins, so Kilo will "
        "not load it";
    return s;
  }
  if (s.binary_path.empty()) return s;
  struct stat st;
  if (::stat(s.binary_path.c_str(), &st) != 0) {
    s.installed = false;
    s.message = fmt::format("{} plugin is installed, but Wispen hook binary is missing at {}",
                            p.word, s.binary_path);
    return s;
  }
  auto text = detail::readHookFile(s.plugin_path);
  if (!text || !*text || !NamesHandler(p, **text, s.binary_path) ||
      detail::containsText(**text, kPlaceholderPrefix)) {
    s.installed = false;
    s.message = fmt::format("{} plugin at {} does not reference the active Wispen hook binary",
                            p.word, s.plugin_path);
  }
  return s;
}

PluginStatus FromResult(const runtimeHookResult& r) {
  PluginStatus s;
  s.installed = r.Installed;
  s.binary_path = r.BinaryPath;
  s.plugin_path = r.SettingsPath;
  s.message = r.Message;
  return s;
}

// ---- folders ----

Result<fs::path> ClineDirPath() {
  auto home = UserHomeDir();
  const std::string dir = clinesession::ClineDir(home ? *home : std::string());
  if (dir.empty()) {
    if (!home) return home.error();
    return errors::New("home directory is empty");
  }
  return fs::path(dir);
}

Result<fs::path> kiloDefaultConfigDir(const std::string& home) {
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(AbsoluteClean(xdg)) / "kilo";
  if (!home.empty()) return fs::path(home) / ".config" / "kilo";
  return errors::New("home directory is required to resolve kilo's config directory");
}

Result<fs::path> opencodeDefaultConfigDir(const std::string& home) {
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(AbsoluteClean(xdg)) / "opencode";
  if (!home.empty()) return fs::path(home) / ".config" / "opencode";
  return errors::New("home directory is required to resolve opencode's config directory");
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An own plug-in in the runtime's default config folder that the runtime
// also loads while its config variable points elsewhere.
std::optional<fs::path> StaleDefaultPlugin(const pluginInfo& p, const Level& level) {
  if (!IsUser(level)) return std::nullopt;
  const bool kilo = p.kind == pluginKind::kKilo;
  if (sys::GetenvOr(kilo ? "KILO_CONFIG_DIR" : "OPENCODE_CONFIG_DIR").empty()) {
    return std::nullopt;
  }
  const std::string home = HomeOrEmpty();
  auto dir = kilo ? kiloDefaultConfigDir(home) : opencodeDefaultConfigDir(home);
  if (!dir) return std::nullopt;
  const fs::path candidate = *dir / (kilo ? "plugin" : "plugins") / kFileName;
  auto current = kilo ? KiloPluginPath(level) : OpenCodePluginPath(level);
  if (!current || candidate.string() == current->string()) return std::nullopt;
  if (SameFolder(candidate.parent_path(), current->parent_path())) return std::nullopt;
  if (!OwnAt(p.marker, candidate)) return std::nullopt;
  return candidate;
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
  const std::vector<std::string> loaded = detail::opencodeLoadedPlugins(HomeOrEmpty(), *cwd);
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

PluginStatus StatusFromRuntime(const pluginInfo& p, PluginStatus s, const Level& level) {
  s = Reachable(p, std::move(s));
  if (!s.installed) return s;
  if (p.kind == pluginKind::kKilo) {
    if (auto stale = StaleDefaultPlugin(p, level)) {
      s.default_plugin_path = stale->string();
      s.message += fmt::format(
          "; a stale Wispen plugin also sits at {}, which Kilo loads alongside this one and "
          "reports every event twice: remove it",
          stale->string());
    }
  } else if (p.kind == pluginKind::kOpenCode) {
    s = MarkIgnoredOpenCodePlugins(std::move(s));
  }
  return s;
}

runtimeHooks RuntimeOf(const pluginInfo& p, std::function<Result<fs::path>(const Level&)> path) {
  runtimeHooks r;
  r.displayName = std::string(p.display);
  r.settingsPath = std::move(path);
  r.write = [&p](const fs::path& file, const fs::path& handler, const std::string& log,
                 const fs::path& config) { return WritePlugin(p, file, handler, log, config); };
  r.remove = [&p](const fs::path& file) { return RemoveOwn(p.marker, file); };
  r.installed = [&p](const fs::path& file) { return OwnAt(p.marker, file); };
  return r;
}

}  // namespace

namespace detail {

bool containsText(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void replaceAllText(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Status writeWholeFile(const fs::path& path, std::string_view text) {
  if (auto st = foreignfile::Write(path, text, 0644); !st) return st.error();
  // A rewrite of an own file written with other bits still ends 0644.
  auto target = foreignfile::WriteTarget(path);
  if (target && ::chmod(target->c_str(), 0644) != 0) {
    return sys::ErrnoError(errno, "chmod", *target);
  }
  return {};
}

Result<std::string> renderArgvTemplate(std::string_view templ, std::string_view platform,
                                       std::string_view marker, const std::string& handler,
                                       const std::string& log_path, const std::string& config_path,
                                       std::string_view what) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& arg : extensionArgv(platform, handler, log_path, config_path)) {
    w.String(arg);
  }
  w.EndArray();
  std::string text(templ);
  replaceAllText(text, kManagedMarkerPlaceholder, marker);
  if (!containsText(text, kArgvPlaceholder)) {
    return errors::Errorf("{} template is missing the {} placeholder", what, kArgvPlaceholder);
  }
  replaceAllText(text, kArgvPlaceholder, w.str());
  if (containsText(text, kPlaceholderPrefix)) {
    return errors::Errorf("{} template contains unresolved Wispen placeholders", what);
  }
  return text;
}

std::string jsStringLiteral(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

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
      if (HasPluginExtension(e) && OwnAt(kOpenCodeMarker, e)) out.push_back(e);
    }
  }
  return out;
}

}  // namespace detail

std::string EncodePluginStatus(const PluginStatus& status) {
  json::Writer w;
  w.BeginObject();
  w.Key("installed");
  w.Bool(status.installed);
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  };
  text("binary_path", status.binary_path);
  text("plugin_path", status.plugin_path);
  text("message", status.message);
  list("ignored_plugin_paths", status.ignored_plugin_paths);
  text("default_plugin_path", status.default_plugin_path);
  list("config_advice", status.config_advice);
  w.EndObject();
  return w.Take();
}

Result<std::string> renderClinePluginTemplate(std::string_view templ, const std::string& handler,
                                              const std::string& log_path,
                                              const std::string& config_path) {
  return detail::renderArgvTemplate(templ, "cline", kClineMarker, handler, log_path, config_path,
                                    "cline plugin");
}

Result<std::string> renderOpenCodePluginTemplate(std::string_view templ, const std::string& handler,
                                                 const std::string& log_path,
                                                 const std::string& config_path) {
  std::string text(templ);
  detail::replaceAllText(text, kManagedMarkerPlaceholder, kOpenCodeMarker);
  detail::replaceAllText(
      text, kCommandPlaceholder,
      detail::jsStringLiteral(HookLine("opencode", handler, log_path, config_path)));
  if (detail::containsText(text, kPlaceholderPrefix)) {
    return errors::New("opencode plugin template contains unresolved Wispen placeholders");
  }
  return text;
}

Result<std::string> renderKiloPluginTemplate(std::string_view templ, const std::string& handler,
                                             const std::string& log_path,
                                             const std::string& config_path) {
  std::string text(templ);
  detail::replaceAllText(text, kManagedMarkerPlaceholder, kKiloMarker);
  for (const rebrand& row : kKiloRebrand) {
    if (!detail::containsText(text, row.from)) {
      return errors::Errorf("kilo plugin template is missing the {} text to rebrand",
                            textquote::Quote(row.from));
    }
    detail::replaceAllText(text, row.from, row.to);
  }
  // The rebranding is checked before the command goes in: a handler path
  // may name opencode without the template doing so.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool mentions_opencode = detail::containsText(lower, "opencode");
  detail::replaceAllText(text, kCommandPlaceholder,
                         detail::jsStringLiteral(HookLine("kilo", handler, log_path, config_path)));
  if (detail::containsText(text, kPlaceholderPrefix)) {
    return errors::New("kilo plugin template contains unresolved Wispen placeholders");
  }
  if (mentions_opencode) {
    return errors::New("kilo plugin template still mentions opencode after rebranding");
  }
  return text;
}

Result<fs::path> KiloConfigDir(const std::string& home) {
  std::string dir = sys::GetenvOr("KILO_CONFIG_DIR");
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (!dir.empty()) return fs::path(AbsoluteClean(dir));
  return kiloDefaultConfigDir(home);
}

Result<fs::path> OpenCodeConfigDir(const std::string& home) {
  const std::string dir = sys::GetenvOr("OPENCODE_CONFIG_DIR");
  if (!dir.empty()) return fs::path(AbsoluteClean(dir));
  return opencodeDefaultConfigDir(home);
}

fs::path DefaultOpenCodeMachineConfigDir() { return fs::path("/etc/opencode"); }

Result<fs::path> ClinePluginPath(const Level& level) {
  if (IsProject(level)) return ProjectPath({".cline", "plugins", kFileName});
  if (!IsUser(level)) return UnknownLevelError(level);
  auto dir = ClineDirPath();
  if (!dir) return dir.error();
  return *dir / "plugins" / kFileName;
}

Result<fs::path> KiloPluginPath(const Level& level) {
  if (IsProject(level)) return ProjectPath({".kilo", "plugin", kFileName});
  if (!IsUser(level)) return UnknownLevelError(level);
  auto dir = KiloConfigDir(HomeOrEmpty());
  if (!dir) return dir.error();
  return *dir / "plugin" / kFileName;
}

Result<fs::path> OpenCodePluginPath(const Level& level) {
  if (IsProject(level)) return ProjectPath({".opencode", "plugins", kFileName});
  if (!IsUser(level)) return UnknownLevelError(level);
  auto dir = OpenCodeConfigDir(HomeOrEmpty());
  if (!dir) return dir.error();
  return *dir / "plugins" / kFileName;
}

const runtimeHooks& ClineRuntime() {
  static const runtimeHooks* r = new runtimeHooks(RuntimeOf(kCline, ClinePluginPath));
  return *r;
}
const runtimeHooks& KiloRuntime() {
  static const runtimeHooks* r = new runtimeHooks(RuntimeOf(kKilo, KiloPluginPath));
  return *r;
}
const runtimeHooks& OpenCodeRuntime() {
  static const runtimeHooks* r = new runtimeHooks(RuntimeOf(kOpenCode, OpenCodePluginPath));
  return *r;
}

Result<ClineStatus> InstallCline(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(ClineRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return StatusFromRuntime(kCline, FromResult(*r), level);
}

Result<ClineStatus> UninstallCline(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = uninstallRuntimeHooks(ClineRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return StatusFromRuntime(kCline, FromResult(*r), level);
}

ClineStatus ClineHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return StatusFromRuntime(
      kCline, FromResult(runtimeHookStatus(ClineRuntime(), level, log_path, user_mode)), level);
}

Result<KiloStatus> InstallKilo(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(KiloRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  const std::optional<fs::path> stale = StaleDefaultPlugin(kKilo, level);
  if (stale) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
  }
  KiloStatus s = StatusFromRuntime(kKilo, FromResult(*r), level);
  if (stale) {
    s.default_plugin_path = stale->string();
    s.message += fmt::format(
        "; removed the stale Wispen plugin at {}, which Kilo would have loaded alongside the new "
        "one and reported every event twice",
        stale->string());
  }
  return s;
}

Result<KiloStatus> UninstallKilo(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(KiloRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  KiloStatus s = StatusFromRuntime(kKilo, FromResult(*r), level);
  if (auto stale = StaleDefaultPlugin(kKilo, level)) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
    s.default_plugin_path = stale->string();
    s.message += fmt::format("; also removed the Wispen plugin at {}", stale->string());
  }
  return s;
}

KiloStatus KiloHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return StatusFromRuntime(
      kKilo, FromResult(runtimeHookStatus(KiloRuntime(), level, log_path, user_mode)), level);
}

Result<OpenCodeStatus> InstallOpenCode(const Level& level, const std::string& log_path,
                                       bool user_mode) {
  auto r = installRuntimeHooks(OpenCodeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  OpenCodeStatus s = StatusFromRuntime(kOpenCode, FromResult(*r), level);
  // Left in place: sessions started without OPENCODE_CONFIG_DIR use it.
  if (auto stale = StaleDefaultPlugin(kOpenCode, level)) s.default_plugin_path = stale->string();
  return s;
}

Result<OpenCodeStatus> UninstallOpenCode(const Level& level, const std::string& log_path,
                                         bool user_mode) {
  auto r = uninstallRuntimeHooks(OpenCodeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  OpenCodeStatus s = StatusFromRuntime(kOpenCode, FromResult(*r), level);
  if (auto stale = StaleDefaultPlugin(kOpenCode, level)) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
    s.default_plugin_path = stale->string();
    s.message += fmt::format("; also removed the Wispen plugin at {}", stale->string());
  }
  return s;
}

OpenCodeStatus OpenCodeHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return StatusFromRuntime(
      kOpenCode, FromResult(runtimeHookStatus(OpenCodeRuntime(), level, log_path, user_mode)),
      level);
}

}  // namespace wispen::endpoint::hooks
