#include "runtimes/amp/install/amp.h"

#include "internal/endpoint/hooks/hooks_detail.h"
#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

// Amp's plug-in folders are those of its descriptor's plug-in files: the
// project's as given, the user's below the home, or below XDG_CONFIG_HOME
// when that names an absolute folder (the user's path below ".config").
Result<fs::path> ampPluginDir(const std::string& home, const Level& level) {
  const catalog::Descriptor& amp = catalog::Describe(catalog::Runtime::kAmp);
  if (level == kLevelProject) {
    return fs::path(amp.project_hook_file).parent_path().make_preferred();
  }
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  const fs::path user = fs::path(amp.user_hook_file).parent_path();
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    auto expanded = homepath::ExpandTilde(xdg, home);
    if (expanded && fs::path(*expanded).is_absolute()) {
      return fs::path(*expanded) / user.lexically_relative(".config");
    }
  }
  if (!home.empty()) return fs::path(home) / user;
  return errors::New("home directory is required to resolve the Amp plugin path");
}

}  // namespace

Result<fs::path> AmpPluginPathForHome(const std::string& home, const Level& level) {
  return ExtensionFileIn(ampPluginDir(home, level));
}

Result<fs::path> AmpPluginPath(const Level& level) {
  return ExtensionPathWithHome(level, AmpPluginPathForHome);
}

const managedExtension& AmpExtension() {
  static const managedExtension* e =
      new managedExtension(managedExtensionOf(catalog::Runtime::kAmp, AmpPluginPath));
  return *e;
}

Result<AmpStatus> InstallAmp(const Level& l, const std::string& p, bool u) {
  return InstallExtension(AmpExtension(), l, p, u);
}
Result<AmpStatus> UninstallAmp(const Level& l, const std::string& p, bool u) {
  return UninstallExtension(AmpExtension(), l, p, u);
}
AmpStatus AmpHookStatus(const Level& l, const std::string& p, bool u) {
  return ExtensionHookStatus(AmpExtension(), l, p, u);
}

}  // namespace wispen::endpoint::hooks
