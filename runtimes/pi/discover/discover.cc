// Pi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/pi/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/extension_rule.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/pi/install/pi.h"
#include "runtimes/pi/store/pisession.h"

namespace wispen::runtimes::pi::discover {

using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;

Harness Detect() {
  // Pi is there when its agent folder under the home is.
  return endpoint::harness::DiscoverAgentExtension<catalog::Runtime::kPi>(
      endpoint::hooks::PiExtensionPath, [](const std::string&) {
        const std::string home = homeDir();
        if (sys::TrimSpace(home).empty()) return false;
        auto dir = pisession::AgentDir(home);
        return dir && dirExists(*dir);
      });
}

}  // namespace wispen::runtimes::pi::discover
