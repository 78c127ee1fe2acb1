#include "cmd/endpoint/diagnostics/validate.h"

#include <fmt/chrono.h>

#include <filesystem>

#include "cmd/endpoint/diagnostics/validate_json.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/status.h"
#include "cmd/version.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/integrations/cowork/cowork.h"
#include "internal/endpoint/integrations/openclaw/openclaw.h"
#include "internal/endpoint/integrations/vscode/vscode.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace diag = endpoint::diagnostics;
namespace openclaw = endpoint::integrations::openclaw;
namespace vscode = endpoint::integrations::vscode;

namespace {

// The default OTLP endpoint shown or written for OpenClaw and VS Code.
std::string DefaultOTLPEndpoint(const runtimelog::config::Config& cfg) {
  return fmt::format("http://127.0.0.1:{}",
                     cfg.collector.http_port > 0 ? cfg.collector.http_port : 4318);
}

// The start of a --since window, or the flag's error.
Result<morvellanobserve::Time> SinceStart(const std::string& since) {
  auto d = cli::ParseDuration(since);
  if (!d) return errors::Wrap(d.error(), "--since must be a duration such as 10m");
  return morvellanobserve::Time::FromTimePoint(
      sys::Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(*d));
}

validationStage IntegrationStage(const std::string& name, bool observed,
                                 const std::string& message) {
  if (observed) {
    return {"integration_validate", name, "configured", "info", message, "last_event_observed"};
  }
  return {"integration_validate", name, "broken", "medium", message, "not_observed"};
}

}  // namespace

validationStage stageFromCheck(const diag::Check& c) {
  return {c.Name, c.Target, c.Status, c.Severity, c.Message, c.Evidence};
}

std::string stageLine(const validationStage& s) {
  std::string line = s.Name + ": " + s.Status;
  if (!s.Target.empty()) line += " target=" + s.Target;
  if (!s.Message.empty()) line += " (" + s.Message + ")";
  return line + "\n";
}

std::string EncodeStages(const std::vector<validationStage>& stages) {
  return json::Marshal(stages);
}

Result<std::string> writeValidationEvent(const std::string& destination_type,
                                         const runtimelog::config::Config& cfg) {
  runtimelog::writer::Options options;
  options.path = cfg.log_path;
  options.user_mode = cfg.user_mode;
  options.require_written = true;
  auto written =
      runtimelog::writer::AppendEvent(options, diag::syntheticEvent(destination_type, kBuildVersion));
  if (!written) return written.error();
  return written->string();
}

std::string diagnosticsFolderName(std::chrono::system_clock::time_point t) {
  return fmt::format("diagnostics-{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

Status runEndpointTestEvent(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const bool json_out = storedBool("json");
  cli::Writer& out = c.OutOrStdout();
  const validationStage first = stageFromCheck(diag::checkLogWritable(cfg));
  if (first.Status != "ok") {
    out.Write(json_out ? EncodeStages({first}) + "\n" : stageLine(first));
    return Error("runtime log is not writable: " + first.Evidence);
  }
  auto written = writeValidationEvent("pipeline", cfg);
  if (!written) {
    validationStage second{"write_test_event",        cfg.log_path,   "fail", "high",
                           written.error().Message(), "append_failed"};
    if (json_out) out.Write(EncodeStages({first, second}) + "\n");
    return written.error();
  }
  validationStage second{
      "write_test_event", *written, "ok", "info", "synthetic validation event written",
      "append_succeeded"};
  if (json_out) {
    out.Write(EncodeStages({first, second}) + "\n");
  } else {
    out.Write(stageLine(first) + stageLine(second));
  }
  return {};
}

Status runEndpointBundleDiagnostics(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const bool user_mode = selectedUserMode();
  std::string folder = storedString("bundle.output");
  if (folder.empty()) {
    folder = (runtimelog::config::BaseDir(user_mode) / diagnosticsFolderName(sys::Now())).string();
  }
  if (Status st = sys::MkdirAll(folder, 0755); !st) return st;
  const std::filesystem::path dir(folder);

  endpoint::lifecycle::EndpointStatus status = getEndpointStatus(user_mode, selectedLogPath());
  if (!status.LastEvent.empty()) status.LastEvent = "[present]";
  if (Status st = diag::writeJSONFile((dir / "status.json").string(),
                                      endpoint::lifecycle::EncodeEndpointStatus(status));
      !st) {
    return st;
  }
  if (Status st = diag::writeJSONFile((dir / "config.redacted.json").string(),
                                      json::Marshal(diag::redactConfig(cfg)));
      !st) {
    return st;
  }
  const bool raw = storedBool("bundle.include-raw-events");
  if (raw || storedBool("bundle.include-event-summaries")) {
    if (Status st = diag::writeEventBundleFiles(folder, cfg.log_path, raw, diag::bundleLineHash());
        !st) {
      return st;
    }
  }
  cli::Writer& out = c.OutOrStdout();
  out.Print("Diagnostics bundle written to {}\n", folder);
  if (!raw) out.Write("Raw runtime events were not included.\n");
  return {};
}

Status runEndpointConfigShow(cli::Command& c, const std::vector<std::string>&) {
  c.OutOrStdout().Print("{}\n", json::Marshal(diag::redactConfig(loadOrDefaultConfig())));
  return {};
}

Status runEndpointConfigValidate(cli::Command& c, const std::vector<std::string>&) {
  auto cfg = runtimelog::config::Load(selectedUserMode());
  if (!cfg) return cfg.error();
  if (Status st = runtimelog::config::ValidateDestinations(cfg->destinations); !st) return st;
  c.OutOrStdout().Print("Endpoint config is valid: {}\n",
                        runtimelog::config::ConfigPath(cfg->user_mode).string());
  return {};
}

Status runEndpointIntegrationsValidate(cli::Command& c, const std::vector<std::string>&) {
  if (!storedBool("all")) {
    return Error(
        "specify --all to validate all admin integrations, or use a specific integration validate "
        "command");
  }
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const auto cowork_status = endpoint::integrations::cowork::GetStatus(cfg.log_path);
  const auto openclaw_status = openclaw::GetStatus(cfg.log_path);
  const std::pair<std::string, validationStage> stages[] = {
      {"claude-cowork",
       IntegrationStage("claude-cowork", cowork_status.LastEventObserved, cowork_status.Message)},
      {"openclaw",
       IntegrationStage("openclaw", openclaw_status.LastEventObserved, openclaw_status.Message)},
  };
  std::vector<std::string> failed;
  for (const auto& [name, stage] : stages) {
    if (stage.Status == "broken") failed.push_back(name);
  }
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    json::Writer w;
    w.BeginObject();
    for (const auto& [name, stage] : stages) {
      w.Key(name);
      w.Raw(json::Marshal(stage));
    }
    w.EndObject();
    out.Print("{}\n", w.str());
  } else {
    for (const auto& [name, stage] : stages) {
      std::string line = name + ": " + stage.Status;
      if (!stage.Message.empty()) line += " (" + stage.Message + ")";
      out.Print("{}\n", line);
    }
  }
  if (failed.empty()) return {};
  std::string names;
  for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
  return Error("integration validation failed for " + names);
}

Status runEndpointOpenClawValidate(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  cli::Writer& out = c.OutOrStdout();
  std::string endpoint_url = storedString("openclaw.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  auto guidance = [&] {
    out.Write(
        openclaw::PrintConfig(endpoint_url, "http/protobuf", "openclaw-gateway", "", "", false));
  };
  constexpr std::string_view kConfirm =
      "Validation confirms at least one OpenClaw event reached Wispen; it does not prove logs, "
      "traces, and metrics are each flowing.\n";
  const std::string& since = storedString("integration.since");
  if (!since.empty()) {
    auto start = SinceStart(since);
    if (!start) return start.error();
    const std::string shown = runtimelog::logscan::FormatSeconds(*start);
    if (openclaw::HasOpenClawEventSince(cfg.log_path, *start)) {
      out.Print("OpenClaw OTLP-derived events observed in endpoint runtime log since {}.\n", shown);
      out.Write(kConfirm);
      return {};
    }
    guidance();
    return Error(fmt::format("no OpenClaw OTLP-derived events observed in {} since {}",
                             cfg.log_path, shown));
  }
  const openclaw::Status status = openclaw::GetStatus(cfg.log_path);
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

Status runEndpointVSCodeValidate(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  cli::Writer& out = c.OutOrStdout();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  const std::string& workspace = storedString("vscode.workspace");
  auto guidance = [&] {
    out.Write(vscode::PrintConfig(endpoint_url, storedBool("vscode.capture-content"), workspace));
  };
  constexpr std::string_view kConfirm =
      "Validation confirms at least one low-noise VS Code event reached Wispen.\n";
  const std::string& since = storedString("integration.since");
  if (!since.empty()) {
    auto start = SinceStart(since);
    if (!start) return start.error();
    const std::string shown = runtimelog::logscan::FormatSeconds(*start);
    if (vscode::HasVSCodeEventSince(cfg.log_path, *start)) {
      out.Print("VS Code events observed in endpoint runtime log since {}.\n", shown);
      out.Write(kConfirm);
      return {};
    }
    guidance();
    return Error(fmt::format("no VS Code events observed in {} since {}", cfg.log_path, shown));
  }
  const vscode::Status status = vscode::GetStatusForConfig(cfg.log_path, endpoint_url, workspace);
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

Status runEndpointVSCodeSetup(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  const bool capture = storedBool("vscode.capture-content");
  const std::string& workspace = storedString("vscode.workspace");
  if (storedBool("dry-run")) {
    c.OutOrStdout().Write(vscode::PrintConfig(endpoint_url, capture, workspace));
    return {};
  }
  auto path = endpoint::harness::ConfigureVSCode(endpoint_url, capture, workspace);
  if (!path) return path.error();
  c.OutOrStdout().Print("VS Code Copilot OTel settings written to {}\n", *path);
  return {};
}

Status runEndpointOpenClawPrintConfig(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("openclaw.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  c.OutOrStdout().Write(
      openclaw::PrintConfig(endpoint_url, "http/protobuf", "openclaw-gateway", "", "", false));
  return {};
}

Status runEndpointOpenClawStatus(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const openclaw::Status status = openclaw::GetStatus(cfg.log_path);
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(openclaw::EncodeStatus(status) + "\n");
    return {};
  }
  std::string line = fmt::format("OpenClaw Gateway: observed={}", status.LastEventObserved);
  if (!status.LastEventObservedAt.empty()) line += " last=" + status.LastEventObservedAt;
  out.Write(line + "\n" + status.Message + "\n");
  return {};
}

Status runEndpointVSCodePrintConfig(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  c.OutOrStdout().Write(vscode::PrintConfig(endpoint_url, storedBool("vscode.capture-content"),
                                            storedString("vscode.workspace")));
  return {};
}

Status runEndpointVSCodeStatus(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint_url = storedString("vscode.endpoint");
  if (endpoint_url.empty()) endpoint_url = DefaultOTLPEndpoint(cfg);
  const vscode::Status status =
      vscode::GetStatusForConfig(cfg.log_path, endpoint_url, storedString("vscode.workspace"));
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(vscode::EncodeStatus(status) + "\n");
    return {};
  }
  std::string line =
      fmt::format("VS Code: detected={} telemetry={}", status.Detected, status.TelemetryStatus);
  if (!status.LastEventObservedAt.empty()) line += " last=" + status.LastEventObservedAt;
  out.Write(line + "\n" + status.Message + "\n");
  return {};
}

}  // namespace wispen::cmd
