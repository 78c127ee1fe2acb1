#include "runtimes/kilo/install/kilo.h"

#include <fmt/format.h>

#include <optional>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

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

Result<fs::path> kiloDefaultConfigDir(const std::string& home) {
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(AbsoluteCleanPath(xdg)) / "kilo";
  if (!home.empty()) return fs::path(home) / ".config" / "kilo";
  return errors::New("home directory is required to resolve kilo's config directory");
}

Result<std::string> RenderKilo(const std::string& handler, const std::string& log_path,
                               const std::string& config_path) {
  return renderKiloPluginTemplate(ExtensionTemplate("opencode"), handler, log_path, config_path);
}

bool KiloPure() { return sys::GetenvOr("KILO_PURE") == "1"; }

std::optional<fs::path> StaleKiloPlugin(const Level& level) {
  auto dir = kiloDefaultConfigDir(PluginHome());
  Result<fs::path> candidate =
      dir ? Result<fs::path>(*dir / "plugin" / kPluginFileName) : Result<fs::path>(dir.error());
  return StaleDefaultPlugin(kKiloMarker, "KILO_CONFIG_DIR", candidate, level, KiloPluginPath);
}

PluginStatus KiloRule(PluginStatus s, const Level& level) {
  if (auto stale = StaleKiloPlugin(level)) {
    s.default_plugin_path = stale->string();
    s.message += fmt::format(
        "; a stale Wispen plugin also sits at {}, which Kilo loads alongside this one and "
        "reports every event twice: remove it",
        stale->string());
  }
  return s;
}

const PluginRuntime kKilo{
    .display = "Kilo Code",
    .word = "Kilo",
    .marker = kKiloMarker,
    .path = KiloPluginPath,
    .render = RenderKilo,
    .disabled = KiloPure,
    .disabled_message =
        "Kilo plugin is installed, but KILO_PURE=1 disables all external plugins, so Kilo will "
        "not load it",
    .installed_rule = KiloRule,
};

}  // namespace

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
  detail::replaceAllText(
      text, kPluginCommandPlaceholder,
      detail::jsStringLiteral(PluginHookLine("kilo", handler, log_path, config_path)));
  if (detail::containsText(text, kPluginPlaceholderPrefix)) {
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
  if (!dir.empty()) return fs::path(AbsoluteCleanPath(dir));
  return kiloDefaultConfigDir(home);
}

Result<fs::path> KiloPluginPath(const Level& level) {
  if (level == kLevelProject) return PluginProjectPath({".kilo", "plugin", kPluginFileName});
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto dir = KiloConfigDir(PluginHome());
  if (!dir) return dir.error();
  return *dir / "plugin" / kPluginFileName;
}

const runtimeHooks& KiloRuntime() {
  static const runtimeHooks* r = new runtimeHooks(PluginRuntimeHooks(kKilo));
  return *r;
}

Result<KiloStatus> InstallKilo(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(KiloRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  const std::optional<fs::path> stale = StaleKiloPlugin(level);
  if (stale) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
  }
  KiloStatus s = PluginStatusOf(kKilo, *r, level);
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
  KiloStatus s = PluginStatusOf(kKilo, *r, level);
  if (auto stale = StaleKiloPlugin(level)) {
    if (auto st = detail::deleteHookFile(*stale); !st) return st.error();
    s.default_plugin_path = stale->string();
    s.message += fmt::format("; also removed the Wispen plugin at {}", stale->string());
  }
  return s;
}

KiloStatus KiloHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return PluginStatusOf(kKilo, runtimeHookStatus(KiloRuntime(), level, log_path, user_mode), level);
}

}  // namespace wispen::endpoint::hooks
