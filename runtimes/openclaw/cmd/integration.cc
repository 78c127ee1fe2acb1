#include "runtimes/openclaw/cmd/integration.h"

#include <fmt/core.h>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/integrations/integrations.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/openclaw/cmd/openclaw.h"
#include "runtimes/openclaw/discover/status.h"
#include "runtimes/openclaw/install/otel/otel.h"

namespace wispen::cmd {

namespace openclaw_status = runtimes::openclaw::discover;
namespace openclaw_otel = runtimes::openclaw::install::otel;

Status runEndpointOpenClawPrintConfig(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("openclaw.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  c.OutOrStdout().Write(
      openclaw_otel::PrintConfig(endpoint_url, "http/protobuf", "", "", "", false));
  return {};
}

Status runEndpointOpenClawStatus(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const openclaw_status::Status status = openclaw_status::GetStatus(cfg.log_path);
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(openclaw_status::EncodeStatus(status) + "\n");
    return {};
  }
  std::string line = fmt::format("OpenClaw Gateway: observed={}", status.LastEventObserved);
  if (!status.LastEventObservedAt.empty()) line += " last=" + status.LastEventObservedAt;
  out.Write(line + "\n" + status.Message + "\n");
  return {};
}

Status runEndpointOpenClawValidate(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  cli::Writer& out = c.OutOrStdout();
  std::string endpoint_url = storedString("openclaw.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  auto guidance = [&] {
    out.Write(openclaw_otel::PrintConfig(endpoint_url, "http/protobuf", "", "", "", false));
  };
  constexpr std::string_view kConfirm =
      "Validation confirms at least one OpenClaw event reached Wispen; it does not prove logs, "
      "traces, and metrics are each flowing.\n";
  const std::string& since = storedString("integration.since");
  if (!since.empty()) {
    auto start = IntegrationSinceStart(since);
    if (!start) return start.error();
    const std::string shown = runtimelog::logscan::FormatSeconds(*start);
    if (openclaw_status::HasOpenClawEventSince(cfg.log_path, *start)) {
      out.Print("OpenClaw OTLP-derived events observed in endpoint runtime log since {}.\n", shown);
      out.Write(kConfirm);
      return {};
    }
    guidance();
    return Error(fmt::format("no OpenClaw OTLP-derived events observed in {} since {}",
                             cfg.log_path, shown));
  }
  const openclaw_status::Status status = openclaw_status::GetStatus(cfg.log_path);
  if (status.LastEventObserved) {
    if (!status.LastEventObservedAt.empty()) {
      out.Print(
          "OpenClaw OTLP-derived events observed in endpoint runtime log. Last observed: {}.\n",
          status.LastEventObservedAt);
    } else {
      out.Write("OpenClaw OTLP-derived events observed in endpoint runtime log.\n");
    }
    out.Write(kConfirm);
    return {};
  }
  guidance();
  return Error(fmt::format("no OpenClaw OTLP-derived events observed in {}", cfg.log_path));
}

void RegisterOpenClawIntegration(cli::Command& integrations) {
  cli::Command& group = IntegrationGroup(
      integrations,
      std::string(
          runtimes::catalog::Describe(runtimes::catalog::Runtime::kOpenClaw).integration_command),
      "Manage OpenClaw Gateway OpenTelemetry integration");
  cli::Command& print =
      IntegrationLeaf(group, "print-config", "Print OpenClaw Gateway OTLP setup guidance", true,
                      runEndpointOpenClawPrintConfig);
  addStoredString(print, "openclaw.endpoint", "endpoint", "",
                  "OTLP HTTP endpoint to show in setup guidance");
  cli::Command& status =
      IntegrationLeaf(group, "status", "Show OpenClaw Gateway endpoint integration status", true,
                      runEndpointOpenClawStatus);
  IntegrationStatusFlags(status);
  cli::Command& validate = IntegrationLeaf(
      group, "validate", "Validate whether OpenClaw OTLP-derived events are arriving", false,
      runEndpointOpenClawValidate);
  addStoredString(validate, "openclaw.endpoint", "endpoint", "",
                  "OTLP HTTP endpoint to show when validation fails");
  IntegrationSinceFlag(validate, "an OpenClaw");
  group.AddCommand(NewEndpointOpenClawSessionsCommand());
}

}  // namespace wispen::cmd
