#include "runtimes/prime/install/prime.h"

#include "internal/endpoint/hooks/hooks_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

Result<fs::path> primeExtensionDir(const std::string& home, const Level& level) {
  if (level == kLevelProject) return ExtensionProjectPath({".prime", "agent", "extensions"});
  if (!detail::IsUser(level)) return UnknownLevelError(level);
  auto dir = ExtensionConfigDirFromEnv(catalog::Runtime::kPrimeAgent, home);
  if (!dir) return dir.error();
  if (*dir) return **dir / "extensions";
  if (!home.empty()) return fs::path(home) / ".prime" / "agent" / "extensions";
  return errors::New("home directory is required to resolve the Prime Agent extension path");
}

}  // namespace

Result<fs::path> PrimeExtensionPathForHome(const std::string& home, const Level& level) {
  return ExtensionFileIn(primeExtensionDir(home, level));
}

Result<fs::path> PrimeExtensionPath(const Level& level) {
  return ExtensionPathWithHome(level, PrimeExtensionPathForHome);
}

const managedExtension& PrimeExtension() {
  static const managedExtension* e = new managedExtension(
      managedExtensionOf(catalog::Runtime::kPrimeAgent, PrimeExtensionPath));
  return *e;
}

Result<PrimeStatus> InstallPrime(const Level& l, const std::string& p, bool u) {
  return InstallExtension(PrimeExtension(), l, p, u);
}
Result<PrimeStatus> UninstallPrime(const Level& l, const std::string& p, bool u) {
  return UninstallExtension(PrimeExtension(), l, p, u);
}
PrimeStatus PrimeHookStatus(const Level& l, const std::string& p, bool u) {
  return ExtensionHookStatus(PrimeExtension(), l, p, u);
}

}  // namespace wispen::endpoint::hooks
