#include "runtimes/pi/install/pi.h"

#include "internal/endpoint/hooks/hooks_detail.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/pi/store/pisession.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

Result<fs::path> PiExtensionPathForHome(const std::string& home) {
  auto agent = pisession::AgentDir(home);
  if (!agent) return errors::Wrap(agent.error(), "resolve the Pi extension path");
  return fs::path(*agent) / "extensions" / kExtensionFileName;
}

Result<fs::path> PiExtensionPath(const Level& level) {
  if (level == kLevelProject) {
    return ExtensionProjectPath({".pi", "extensions", kExtensionFileName});
  }
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto home = UserHomeDir();
  if (!home) return home.error();
  return PiExtensionPathForHome(*home);
}

const managedExtension& PiExtension() {
  static const managedExtension* e =
      new managedExtension(managedExtensionOf(catalog::Runtime::kPi, PiExtensionPath));
  return *e;
}

Result<PiStatus> InstallPi(const Level& l, const std::string& p, bool u) {
  return InstallExtension(PiExtension(), l, p, u);
}
Result<PiStatus> UninstallPi(const Level& l, const std::string& p, bool u) {
  return UninstallExtension(PiExtension(), l, p, u);
}
PiStatus PiHookStatus(const Level& l, const std::string& p, bool u) {
  return ExtensionHookStatus(PiExtension(), l, p, u);
}

}  // namespace wispen::endpoint::hooks
