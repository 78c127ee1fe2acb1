// Oh My Pi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/omp/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/omp/install/omp.h"

namespace wispen::runtimes::omp::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AgentFolderExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kOhMyPi)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static const ExtensionRuntime kOmp{
      catalog::Runtime::kOhMyPi,
      kExecutable,
      "Oh My Pi extension directory",
      hooks::OmpExtensionPath,
      {catalog::Describe(catalog::Runtime::kOhMyPi).install_marker,
       "Wispen Oh My Pi extension was not found",
       "Oh My Pi extension file exists but Wispen endpoint extension was not found",
       "Wispen Oh My Pi extension is configured"}};
  return DiscoverExtension(kOmp, AgentFolderExists);
}

}  // namespace wispen::runtimes::omp::discover
