#include "cmd/endpoint/diagnostics/validate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/status.h"
#include "cmd/runtime_commands.h"
#include "cmd/version.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/lifecycle/status.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace diag = endpoint::diagnostics;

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
  // One stage for each runtime whose integration has a check, named by its
  // descriptor's integration command.
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    const auto check = CommandsOf(r).check_integration;
    if (check == nullptr) continue;
    const std::string name(runtimes::catalog::Describe(r).integration_command);
    const IntegrationCheck seen = check(cfg.log_path);
    stages.emplace_back(name, diag::IntegrationStage(name, seen.observed, seen.message));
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

}  // namespace wispen::cmd
