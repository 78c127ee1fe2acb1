// Factory Droid: whether the shell profile points its OpenTelemetry export at
// this machine.
#include "runtimes/factory/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::factory::discover {

using endpoint::harness::detectExecutable;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::localHostEndpoint;
using endpoint::harness::Set;
using endpoint::harness::shellExportValue;
using endpoint::harness::shellProfilePath;
using endpoint::harness::Start;
using endpoint::harness::StatusMessage;

namespace {

StatusMessage Status(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

StatusMessage factoryStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  std::string endpoint = shellExportValue(*bytes, "OTEL_TELEMETRY_ENDPOINT");
  if (endpoint.empty()) {
    return Status(kDisabled, "Factory Droid OTEL_TELEMETRY_ENDPOINT is not configured");
  }
  if (!localHostEndpoint(endpoint)) {
    return Status(kMisconfigured, "Factory Droid OTEL endpoint does not point to localhost");
  }
  return Status(kEnabled, "Factory Droid telemetry is configured for local OTLP HTTP");
}

}  // namespace

Harness Detect() {
  Harness h = Start(catalog::Runtime::kFactory);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kFactory));
  h.ConfigPath = shellProfilePath(homeDir());
  if (fileExists(h.ConfigPath)) {
    Set(h, factoryStatus(h.ConfigPath));
  } else {
    Set(h, kMissing,
        "Factory Droid telemetry is configured by the launch environment; set "
        "OTEL_TELEMETRY_ENDPOINT to the local OTLP HTTP receiver");
  }
  return h;
}

}  // namespace wispen::runtimes::factory::discover
