#include "runtimes/vscode/cmd/vscode.h"

#include <fmt/core.h>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/integrations/integrations.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/vscode/discover/status.h"
#include "runtimes/vscode/install/otel/otel.h"

namespace wispen::cmd {

namespace vscode_status = runtimes::vscode::discover;
namespace vscode_otel = runtimes::vscode::install::otel;

Status runEndpointVSCodePrintConfig(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  c.OutOrStdout().Write(vscode_otel::PrintConfig(endpoint_url, storedBool("vscode.capture-content"),
                                                 storedString("vscode.workspace")));
  return {};
}

Status runEndpointVSCodeSetup(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  const bool capture = storedBool("vscode.capture-content");
  const std::string& workspace = storedString("vscode.workspace");
  if (storedBool("dry-run")) {
    c.OutOrStdout().Write(vscode_otel::PrintConfig(endpoint_url, capture, workspace));
    return {};
  }
  auto path = vscode_otel::ConfigureVSCode(endpoint_url, capture, workspace);
  if (!path) return path.error();
  c.OutOrStdout().Print("VS Code Copilot OTel settings written to {}\n", *path);
  return {};
}

Status runEndpointVSCodeStatus(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  const vscode_status::Status status = vscode_status::GetStatusForConfig(
      cfg.log_path, endpoint_url, storedString("vscode.workspace"));
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(vscode_status::EncodeStatus(status) + "\n");
    return {};
  }
  std::string line =
      fmt::format("VS Code: detected={} telemetry={}", status.Detected, status.TelemetryStatus);
  if (!status.LastEventObservedAt.empty()) line += " last=" + status.LastEventObservedAt;
  out.Write(line + "\n" + status.Message + "\n");
  return {};
}

Status runEndpointVSCodeValidate(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  cli::Writer& out = c.OutOrStdout();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = IntegrationLocalEndpoint(cfg);
  const std::string& workspace = storedString("vscode.workspace");
  auto guidance = [&] {
    out.Write(
        vscode_otel::PrintConfig(endpoint_url, storedBool("vscode.capture-content"), workspace));
  };
  constexpr std::string_view kConfirm =
      "Validation confirms at least one low-noise VS Code event reached Wispen.\n";
  const std::string& since = storedString("integration.since");
  if (!since.empty()) {
    auto start = IntegrationSinceStart(since);
    if (!start) return start.error();
    const std::string shown = runtimelog::logscan::FormatSeconds(*start);
    if (vscode_status::HasVSCodeEventSince(cfg.log_path, *start)) {
      out.Print("VS Code events observed in endpoint runtime log since {}.\n", shown);
      out.Write(kConfirm);
      return {};
    }
    guidance();
    return Error(fmt::format("no VS Code events observed in {} since {}", cfg.log_path, shown));
  }
  const vscode_status::Status status =
      vscode_status::GetStatusForConfig(cfg.log_path, endpoint_url, workspace);
  if (status.LastEventObserved) {
    if (!status.LastEventObservedAt.empty()) {
      out.Print("VS Code events observed in endpoint runtime log. Last observed: {}.\n",
                status.LastEventObservedAt);
    } else {
      out.Write("VS Code events observed in endpoint runtime log.\n");
    }
    out.Write(kConfirm);
    return {};
  }
  guidance();
  return Error(fmt::format("no VS Code events observed in {}", cfg.log_path));
}

void RegisterVSCodeIntegration(cli::Command& integrations) {
  cli::Command& group = IntegrationGroup(
      integrations,
      std::string(
          runtimes::catalog::Describe(runtimes::catalog::Runtime::kVSCode).integration_command),
      "Manage VS Code Copilot OpenTelemetry integration");
  auto vscode_flags = [](cli::Command& c) {
    addStoredString(c, "vscode.endpoint", "endpoint", "", "OTLP HTTP endpoint for VS Code Copilot");
    addStoredString(c, "vscode.workspace", "workspace", "",
                    "Workspace path for .vscode/settings.json");
    addStoredBool(c, "vscode.capture-content", "capture-content", false,
                  "Enable full Copilot prompt, response, tool argument, and tool result capture");
  };
  cli::Command& print =
      IntegrationLeaf(group, "print-config", "Print VS Code Copilot OpenTelemetry setup guidance",
                      true, runEndpointVSCodePrintConfig);
  vscode_flags(print);
  cli::Command& setup = IntegrationLeaf(
      group, "setup", "Configure VS Code Copilot OpenTelemetry for local Wispen collection", false,
      runEndpointVSCodeSetup);
  vscode_flags(setup);
  addStoredBool(setup, "dry-run", "dry-run", false,
                "Print VS Code setup guidance without changing settings");
  cli::Command& status = IntegrationLeaf(
      group, "status", "Show VS Code endpoint integration status", true, runEndpointVSCodeStatus);
  vscode_flags(status);
  IntegrationStatusFlags(status);
  cli::Command& validate =
      IntegrationLeaf(group, "validate", "Validate whether VS Code events are arriving", false,
                      runEndpointVSCodeValidate);
  vscode_flags(validate);
  IntegrationSinceFlag(validate, "a VS Code");
}

}  // namespace wispen::cmd
