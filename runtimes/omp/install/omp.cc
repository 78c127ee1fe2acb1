#include "runtimes/omp/install/omp.h"

#include "internal/endpoint/hooks/hooks_detail.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/omp/store/agentdir.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

Result<fs::path> ompExtensionDir(const std::string& home, const Level& level) {
  if (level == kLevelProject) return ExtensionProjectPath({".omp", "extensions"});
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto agent = OmpAgentDirForHome(home);
  if (!agent) return agent.error();
  return *agent / "extensions";
}

}  // namespace


Result<fs::path> OmpAgentDirForHome(const std::string& home) {
  auto dir = ompsession::AgentDir(home);
  if (!dir) return dir.error();
  return fs::path(*dir);
}

Result<fs::path> OmpExtensionPathForHome(const std::string& home, const Level& level) {
  return ExtensionFileIn(ompExtensionDir(home, level));
}

Result<fs::path> OmpExtensionPath(const Level& level) {
  return ExtensionPathWithHome(level, OmpExtensionPathForHome);
}

const managedExtension& OmpExtension() {
  static const managedExtension* e =
      new managedExtension(managedExtensionOf(catalog::Runtime::kOhMyPi, OmpExtensionPath));
  return *e;
}

Result<OmpStatus> InstallOmp(const Level& l, const std::string& p, bool u) {
  return InstallExtension(OmpExtension(), l, p, u);
}
Result<OmpStatus> UninstallOmp(const Level& l, const std::string& p, bool u) {
  return UninstallExtension(OmpExtension(), l, p, u);
}
OmpStatus OmpHookStatus(const Level& l, const std::string& p, bool u) {
  return ExtensionHookStatus(OmpExtension(), l, p, u);
}

}  // namespace wispen::endpoint::hooks
