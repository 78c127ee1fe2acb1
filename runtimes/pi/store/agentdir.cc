#include "runtimes/pi/store/pisession.h"

#include <filesystem>

#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::pisession {

Result<std::string> AgentDir(std::string_view home) {
  constexpr const char* kVar = "PI_CODING_AGENT_DIR";
  const std::string value(sys::TrimSpace(sys::GetenvOr(kVar)));
  if (!value.empty()) {
    auto expanded = homepath::ExpandTilde(value, home);
    if (!expanded) return errors::Wrap(expanded.error(), "resolve {}", kVar);
    return *expanded;
  }
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return (std::filesystem::path(home) / ".pi" / "agent").string();
}

}  // namespace wispen::pisession
