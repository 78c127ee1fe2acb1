// The defaults of what the status and inventory routes read of other parts.
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/endpoint/dashboard/server/server_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::dashboard::server {

namespace {

using detail::Quoted;

}  // namespace

EndpointStatus DefaultGetStatus(bool user_mode, const std::string& log_path) {
  EndpointStatus st;
  st.version = LensProgramVersion;
  st.config_path = runtimelog::config::ConfigPath(user_mode).string();
  st.log_path = lifecycle::ResolveRuntimeLog(user_mode, log_path).EffectiveLogPath;
  return st;
}

InventoryScan DefaultScanInventory() {
  InventoryScan scan;
  scan.generated_at = Quoted(FormatTime(morvellanobserve::Time::FromTimePoint(sys::Now()), true));
  return scan;
}

}  // namespace wispen::endpoint::dashboard::server
