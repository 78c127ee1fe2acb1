// What the endpoint status record advises: the next step, the parts unknown
// to this account, and the enforcement marker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/endpoint/lifecycle/status.h"

namespace wispen::endpoint::lifecycle {

namespace {

bool LogOpensForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool LastEventUnreadable(const EndpointStatus& s) {
  return s.LogAccess == "restricted" && !LogOpensForReading(s.LogPath);
}

bool StatusHasUnknownParts(const EndpointStatus& s) {
  if (s.Service.Unknown || s.ManagedIngest.Unknown || s.ManagedIngest.Forwarder.Unknown) {
    return true;
  }
  for (const auto& check : s.Diagnostics) {
    if (check.Status == "unknown") return true;
  }
  return false;
}

StatusNextStep NextStepOf(const EndpointStatus& s) {
  bool problem = false;
  for (const auto& check : s.Diagnostics) {
    if (check.Name == "config" && check.Status == "fail") return StatusNextStep::kInstall;
    if (check.Status != "ok" && check.Status != "unknown") problem = true;
  }
  const bool collector_not_ready = !(s.Collector.GRPCReady && s.Collector.HTTPReady);
  const bool service_down = !s.Service.Unknown && !(s.Service.Loaded && s.Service.Running);
  const bool no_event = s.LastEvent.empty() && !LastEventUnreadable(s);
  if (problem || collector_not_ready || service_down || no_event) return StatusNextStep::kDoctor;
  return StatusNextStep::kNone;
}

bool CollectorInstallCheck(std::string_view name) {
  return name == "config" || name == "collector_config" || name == "collector_health" ||
         name == "launchd_plist";
}

bool EnforcementMarkerPresent(const std::filesystem::path& base) {
  struct stat st {};
  return ::lstat((base / "enforcement" / "config.json").c_str(), &st) == 0;
}

}  // namespace wispen::endpoint::lifecycle
