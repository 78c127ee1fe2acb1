#include "runtimes/cline/install/cline.h"

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "runtimes/cline/store/store.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

Result<fs::path> ClineDirPath() {
  auto home = UserHomeDir();
  const std::string dir = clinesession::ClineDir(home ? *home : std::string());
  if (dir.empty()) {
    if (!home) return home.error();
    return errors::New("home directory is empty");
  }
  return fs::path(dir);
}

Result<std::string> RenderCline(const std::string& handler, const std::string& log_path,
                                const std::string& config_path) {
  return renderClinePluginTemplate(ExtensionTemplate("cline"), handler, log_path, config_path);
}

const PluginRuntime kCline{
    .display = "Cline",
    .word = "Cline",
    .marker = kClineMarker,
    .path = ClinePluginPath,
    .render = RenderCline,
    .argv_handler = true,
};

}  // namespace

Result<std::string> renderClinePluginTemplate(std::string_view templ, const std::string& handler,
                                              const std::string& log_path,
                                              const std::string& config_path) {
  return detail::renderArgvTemplate(templ,
                                    runtimes::catalog::Platform(runtimes::catalog::Runtime::kCline),
                                    kClineMarker, handler, log_path, config_path, "cline plugin");
}

Result<fs::path> ClinePluginPath(const Level& level) {
  if (level == kLevelProject) return PluginProjectPath({".cline", "plugins", kPluginFileName});
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto dir = ClineDirPath();
  if (!dir) return dir.error();
  return *dir / "plugins" / kPluginFileName;
}

const runtimeHooks& ClineRuntime() {
  static const runtimeHooks* r = new runtimeHooks(PluginRuntimeHooks(kCline));
  return *r;
}

Result<ClineStatus> InstallCline(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(ClineRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return PluginStatusOf(kCline, *r, level);
}

Result<ClineStatus> UninstallCline(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = uninstallRuntimeHooks(ClineRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return PluginStatusOf(kCline, *r, level);
}

ClineStatus ClineHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return PluginStatusOf(kCline, runtimeHookStatus(ClineRuntime(), level, log_path, user_mode),
                        level);
}

}  // namespace wispen::endpoint::hooks
