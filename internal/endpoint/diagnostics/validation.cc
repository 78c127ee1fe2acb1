#include "internal/endpoint/diagnostics/validation.h"

#include <fmt/chrono.h>

#include <filesystem>

#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/diagnostics/diagnostics_json.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::diagnostics {

ValidationStage StageFromCheck(const Check& c) {
  return {c.Name, c.Target, c.Status, c.Severity, c.Message, c.Evidence};
}

std::string EncodeStage(const ValidationStage& stage) { return json::Marshal(stage); }

std::string EncodeStages(const std::vector<ValidationStage>& stages) {
  return json::Marshal(stages);
}

ValidationStage IntegrationStage(const std::string& name, bool observed,
                                 const std::string& message) {
  if (observed) {
    return {"integration_validate", name, "configured", "info", message, "last_event_observed"};
  }
  return {"integration_validate", name, "broken", "medium", message, "not_observed"};
}

Result<std::string> WriteValidationEvent(std::string_view destination_type,
                                         const runtimelog::config::Config& cfg,
                                         const std::string& version) {
  runtimelog::writer::Options options;
  options.path = cfg.log_path;
  options.user_mode = cfg.user_mode;
  options.require_written = true;
  auto written =
      runtimelog::writer::AppendEvent(options, syntheticEvent(destination_type, version));
  if (!written) return written.error();
  return written->string();
}

PipelineTest TestPipeline(const runtimelog::config::Config& cfg, const std::string& version) {
  PipelineTest t;
  const ValidationStage first = StageFromCheck(checkLogWritable(cfg));
  t.stages.push_back(first);
  if (first.Status != "ok") {
    t.error = Error("runtime log is not writable: " + first.Evidence);
    return t;
  }
  auto written = WriteValidationEvent("pipeline", cfg, version);
  if (!written) {
    t.stages.push_back({"write_test_event", cfg.log_path, "fail", "high",
                        written.error().Message(), "append_failed"});
    t.error = written.error();
    return t;
  }
  t.stages.push_back({"write_test_event", *written, "ok", "info",
                      "synthetic validation event written", "append_succeeded"});
  return t;
}

std::string DiagnosticsFolderName(std::chrono::system_clock::time_point t) {
  return fmt::format("diagnostics-{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

Status WriteDiagnosticsBundle(const std::string& folder,
                              const std::function<std::string()>& status_json,
                              const runtimelog::config::Config& cfg, bool include_raw,
                              bool include_summaries) {
  if (Status st = sys::MkdirAll(folder, 0755); !st) return st;
  const std::filesystem::path dir(folder);
  if (Status st = writeJSONFile((dir / "status.json").string(), status_json()); !st) return st;
  if (Status st = writeJSONFile((dir / "config.redacted.json").string(),
                                json::Marshal(redactConfig(cfg)));
      !st) {
    return st;
  }
  if (include_raw || include_summaries) {
    if (Status st = writeEventBundleFiles(folder, cfg.log_path, include_raw, bundleLineHash());
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace wispen::endpoint::diagnostics
