// GitHub Copilot CLI: whether the launch environment or the shell profile turns
// its OpenTelemetry export on towards this machine.
#include "runtimes/copilot/discover/discover.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::copilot::discover {

namespace harness = endpoint::harness;
namespace detail = endpoint::harness::detail;

namespace {

harness::StatusMessage copilotStatus(const std::string& profile_path,
                                     const std::vector<std::string>& expected_endpoints) {
  struct Values {
    std::string enabled, endpoint, file_exporter;
  };
  auto first_non_blank = [](const std::string& a, const std::string& b) {
    return !sys::TrimSpace(a).empty() ? a : b;
  };
  Values process{sys::GetenvOr("COPILOT_OTEL_ENABLED"),
                 first_non_blank(sys::GetenvOr("COPILOT_OTEL_ENDPOINT"),
                                 sys::GetenvOr("OTEL_EXPORTER_OTLP_ENDPOINT")),
                 sys::GetenvOr("COPILOT_OTEL_FILE_EXPORTER_PATH")};
  std::string expected;
  for (const std::string& e : expected_endpoints) {
    if (!sys::TrimSpace(e).empty()) {
      expected = e;
      break;
    }
  }
  auto decide = [&](const Values& v) -> harness::StatusMessage {
    if (!v.file_exporter.empty()) {
      return harness::MakeStatus(
          harness::kMisconfigured,
          "GitHub Copilot CLI file exporter is configured and will bypass local OTLP");
    }
    // Copilot CLI turns its export on when an OTLP endpoint is given, unless
    // the switch says otherwise.
    json::Value sw = json::Value::String(v.enabled);
    const bool on = harness::truthySetting(&sw) ||
                    (sys::TrimSpace(v.enabled).empty() && !sys::TrimSpace(v.endpoint).empty());
    if (!on)
      return harness::MakeStatus(harness::kDisabled,
                                 "GitHub Copilot CLI OTel env is not configured");
    std::string endpoint = v.endpoint.empty() ? "http://localhost:4318" : v.endpoint;
    if (harness::localOTLPEndpointMatches(endpoint, expected)) {
      return harness::MakeStatus(harness::kEnabled,
                                 "GitHub Copilot CLI telemetry is configured for local OTLP HTTP");
    }
    return harness::MakeStatus(harness::kMisconfigured,
                               "GitHub Copilot CLI OTLP endpoint does not point to localhost");
  };
  auto bytes = sys::ReadFile(profile_path);
  if (!bytes) {
    harness::StatusMessage got = decide(process);
    if (got.first != harness::kDisabled) return got;
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return harness::MakeStatus(
          harness::kMissing,
          "GitHub Copilot CLI telemetry is not configured; set COPILOT_OTEL_ENABLED=true and "
          "OTEL_EXPORTER_OTLP_ENDPOINT to the local OTLP HTTP receiver in your shell profile "
          "or Copilot CLI's launch environment");
    }
    return harness::MakeStatus(harness::kMissing, bytes.error().Message());
  }
  Values profile{harness::shellExportValue(*bytes, "COPILOT_OTEL_ENABLED"),
                 first_non_blank(harness::shellExportValue(*bytes, "COPILOT_OTEL_ENDPOINT"),
                                 harness::shellExportValue(*bytes, "OTEL_EXPORTER_OTLP_ENDPOINT")),
                 harness::shellExportValue(*bytes, "COPILOT_OTEL_FILE_EXPORTER_PATH")};
  if (!process.enabled.empty()) profile.enabled = process.enabled;
  if (!process.endpoint.empty()) profile.endpoint = process.endpoint;
  if (!process.file_exporter.empty()) profile.file_exporter = process.file_exporter;
  return decide(profile);
}

}  // namespace

Result<std::string> DefaultCopilotDir() {
  std::string dir = detail::Trimmed("COPILOT_HOME");
  if (!dir.empty()) return dir;
  std::string home = harness::homeDir();
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return detail::Join(home, ".copilot");
}

harness::Harness Detect(std::string_view expected_endpoint) {
  harness::Harness h = harness::StartProbed(catalog::Runtime::kCopilotCli);
  const std::string home = harness::homeDir();
  h.ConfigPath = harness::shellProfilePath(home);
  if (!h.Detected) {
    if (auto dir = DefaultCopilotDir())
      h.Detected = harness::fileExists(detail::Join(*dir, "config.json"));
  }
  harness::Set(h, copilotStatus(h.ConfigPath, {std::string(expected_endpoint)}));
  return h;
}

}  // namespace wispen::runtimes::copilot::discover
