// Pi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/pi/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/pi/install/pi.h"
#include "runtimes/pi/store/pisession.h"

namespace wispen::runtimes::pi::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kPi)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static const ExtensionRuntime kPi{
      catalog::Runtime::kPi,
      kExecutable,
      "Pi extension directory",
      hooks::PiExtensionPath,
      {catalog::Describe(catalog::Runtime::kPi).install_marker, "Wispen Pi extension was not found",
       "Pi extension file exists but Wispen endpoint extension was not found",
       "Wispen Pi extension is configured"}};
  return DiscoverExtension(kPi, [](const std::string&) {
    const std::string home = homeDir();
    if (sys::TrimSpace(home).empty()) return false;
    auto dir = pisession::AgentDir(home);
    return dir && dirExists(*dir);
  });
}

}  // namespace wispen::runtimes::pi::discover
