#include "runtimes/senpi/install/senpi.h"

#include "internal/endpoint/hooks/hooks_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

Result<fs::path> omoExtensionDir(const std::string& home, const Level& level) {
  if (level == kLevelProject) return ExtensionProjectPath({".omo", "agent", "extensions"});
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto dir = ExtensionConfigDirFromEnv(catalog::Runtime::kSenpi, home);
  if (!dir) return dir.error();
  if (*dir) return **dir / "extensions";
  if (!home.empty()) return fs::path(home) / ".omo" / "agent" / "extensions";
  return errors::New("home directory is required to resolve the Senpi extension path");
}

}  // namespace

Result<fs::path> OmoExtensionPathForHome(const std::string& home, const Level& level) {
  return ExtensionFileIn(omoExtensionDir(home, level));
}

Result<fs::path> OmoExtensionPath(const Level& level) {
  return ExtensionPathWithHome(level, OmoExtensionPathForHome);
}

const managedExtension& OmoExtension() {
  static const managedExtension* e =
      new managedExtension(managedExtensionOf(catalog::Runtime::kSenpi, OmoExtensionPath));
  return *e;
}

Result<OmoStatus> InstallOmo(const Level& l, const std::string& p, bool u) {
  return InstallExtension(OmoExtension(), l, p, u);
}
Result<OmoStatus> UninstallOmo(const Level& l, const std::string& p, bool u) {
  return UninstallExtension(OmoExtension(), l, p, u);
}
OmoStatus OmoHookStatus(const Level& l, const std::string& p, bool u) {
  return ExtensionHookStatus(OmoExtension(), l, p, u);
}

}  // namespace wispen::endpoint::hooks
