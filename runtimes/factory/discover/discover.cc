// Factory Droid: whether the shell profile points its OpenTelemetry export at
// this machine.
#include "runtimes/factory/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::factory::discover {

using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::localHostEndpoint;
using endpoint::harness::MakeStatus;
using endpoint::harness::Set;
using endpoint::harness::shellExportValue;
using endpoint::harness::shellProfilePath;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;

namespace {

StatusMessage factoryStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return MakeStatus(kMissing, bytes.error().Message());
  std::string endpoint = shellExportValue(*bytes, "OTEL_TELEMETRY_ENDPOINT");
  if (endpoint.empty()) {
    return MakeStatus(kDisabled, "Factory Droid OTEL_TELEMETRY_ENDPOINT is not configured");
  }
  if (!localHostEndpoint(endpoint)) {
    return MakeStatus(kMisconfigured, "Factory Droid OTEL endpoint does not point to localhost");
  }
  return MakeStatus(kEnabled, "Factory Droid telemetry is configured for local OTLP HTTP");
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kFactory);
  h.ConfigPath = shellProfilePath(homeDir());
  endpoint::harness::SetFileStatus(h, factoryStatus,
                                   "Factory Droid telemetry is configured by the launch "
                                   "environment; set OTEL_TELEMETRY_ENDPOINT to the local OTLP "
                                   "HTTP receiver");
  return h;
}

}  // namespace wispen::runtimes::factory::discover
