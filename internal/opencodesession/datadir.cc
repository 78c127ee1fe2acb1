// The runtimes' default data folders.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/opencodesession/opencodesession.h"
#include "lib/sys/sys.h"

namespace wispen::opencodesession {

namespace {

namespace fs = std::filesystem;

// The data folder named `name` under XDG_DATA_HOME, else under the home's
// .local/share; empty without either.
std::string DataDirNamed(std::string_view name) {
  const std::string xdg = sys::GetenvOr("XDG_DATA_HOME");
  if (!xdg.empty()) return (fs::path(xdg) / name).string();
  const std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return "";
  return (fs::path(home) / ".local" / "share" / name).string();
}

}  // namespace

std::string DefaultKiloDataDir() { return DataDirNamed("kilo"); }

}  // namespace wispen::opencodesession
