// Oh My Pi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/omp/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/omp/install/omp.h"

namespace wispen::runtimes::omp::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AgentFolderExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;

Harness Detect() {
  static constexpr ExtensionRuntime kOmp{
      catalog::Runtime::kOhMyPi,
      "omp",
      "Oh My Pi extension directory",
      hooks::OmpExtensionPath,
      {"wispen-managed-omp-extension:v1", "Wispen Oh My Pi extension was not found",
       "Oh My Pi extension file exists but Wispen endpoint extension was not found",
       "Wispen Oh My Pi extension is configured"}};
  return DiscoverExtension(kOmp, AgentFolderExists);
}

}  // namespace wispen::runtimes::omp::discover
