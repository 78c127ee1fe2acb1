#include "cmd/endpoint/diagnostics/validate.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/status.h"
#include "cmd/version.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/integrations/openclaw/openclaw.h"
#include "internal/endpoint/integrations/vscode/vscode.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cowork/discover/status.h"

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

// The validation of an admin-configured integration: its command word and
// whether its events arrive; nullopt for a runtime that has none.
std::optional<std::pair<std::string, validationStage>> AdminIntegrationStage(
    runtimes::catalog::Runtime r, const std::string& log_path) {
  using R = runtimes::catalog::Runtime;
  auto stage = [](std::string_view word, bool observed, const std::string& message) {
    return std::make_pair(std::string(word),
                          diag::IntegrationStage(std::string(word), observed, message));
  };
  switch (r) {
    case R::kClaudeCowork: {
      const auto status = runtimes::cowork::discover::GetStatus(log_path);
      return stage(runtimes::catalog::Describe(r).integration_command, status.LastEventObserved,
                   status.Message);
    }
    case R::kOpenClaw: {
      const auto status = openclaw::GetStatus(log_path);
      return stage(runtimes::catalog::Platform(r), status.LastEventObserved, status.Message);
    }
    case R::kClaudeCode:
    case R::kCodexCli:
    case R::kGeminiCli:
    case R::kAntigravity:
    case R::kCopilotCli:
    case R::kOpenCode:
    case R::kKiloCode:
    case R::kCline:
    case R::kPi:
    case R::kOhMyPi:
    case R::kGrokBuild:
    case R::kPrimeAgent:
    case R::kSenpi:
    case R::kAmp:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
    case R::kDeepSeekHarness:
    case R::kQwenCode:
    case R::kKimiCode:
    case R::kCortexCode:
    case R::kAuggie:
    case R::kMistralVibe:
    case R::kJunie:
    case R::kCrush:
    case R::kKiro:
    case R::kGoose:
    case R::kMuseCode:
    case R::kOpenHands:
    case R::kHermes:
    case R::kFactory:
    case R::kVSCode:
    case R::kCursor:
    case R::kDevinCli:
    case R::kDevinDesktop:
    case R::kHarness2:
    case R::kCodexDesktop:
    case R::kClaudeAgentSdk:
    case R::kClaudeDesktop:
    case R::kChatGptDesktop:
    case R::kClaudeWeb:
    case R::kChatGptWeb:
    case R::kPerplexityWeb:
    case R::kGrokBot:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string stageLine(const validationStage& s) {
  std::string line = s.Name + ": " + s.Status;
  if (!s.Target.empty()) line += " target=" + s.Target;
  if (!s.Message.empty()) line += " (" + s.Message + ")";
  return line + "\n";
}

Result<std::string> writeValidationEvent(const std::string& destination_type,
                                         const runtimelog::config::Config& cfg) {
  return diag::WriteValidationEvent(destination_type, cfg, kBuildVersion);
}

std::string diagnosticsFolderName(std::chrono::system_clock::time_point t) {
  return diag::DiagnosticsFolderName(t);
}

Status runEndpointTestEvent(cli::Command& c, const std::vector<std::string>&) {
  const diag::PipelineTest t = diag::TestPipeline(loadOrDefaultConfig(), kBuildVersion);
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(diag::EncodeStages(t.stages) + "\n");
  } else if (!t.error || t.stages.size() == 1) {
    // A failed append is told by its error alone.
    for (const validationStage& s : t.stages) out.Write(stageLine(s));
  }
  if (t.error) return *t.error;
  return {};
}

Status runEndpointBundleDiagnostics(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const bool user_mode = selectedUserMode();
  std::string folder = storedString("bundle.output");
  if (folder.empty()) {
    folder = (runtimelog::config::BaseDir(user_mode) / diagnosticsFolderName(sys::Now())).string();
  }
  const bool raw = storedBool("bundle.include-raw-events");
  auto status_json = [&] {
    endpoint::lifecycle::EndpointStatus status = getEndpointStatus(user_mode, selectedLogPath());
    if (!status.LastEvent.empty()) status.LastEvent = "[present]";
    return endpoint::lifecycle::EncodeEndpointStatus(status);
  };
  if (Status st = diag::WriteDiagnosticsBundle(folder, status_json, cfg, raw,
                                               storedBool("bundle.include-event-summaries"));
      !st) {
    return st;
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
  std::vector<std::pair<std::string, validationStage>> stages;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    auto stage =
        AdminIntegrationStage(static_cast<runtimes::catalog::Runtime>(i), cfg.log_path);
    if (stage) stages.push_back(std::move(*stage));
  }
  // Reported in the order of their names.
  std::stable_sort(stages.begin(), stages.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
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
      w.Raw(diag::EncodeStage(stage));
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
        openclaw::PrintConfig(endpoint_url, "http/protobuf", "", "", "", false));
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
      openclaw::PrintConfig(endpoint_url, "http/protobuf", "", "", "", false));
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
