// The pipeline and integration validations of the endpoint: their stages,
// the synthetic event that proves the runtime log takes writes, and the
// support bundle's folder and files. Light header.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::diagnostics {

// One step of a validation; status "ok", "fail", "configured" or "broken".
struct ValidationStage {
  std::string Name;
  std::string Target;
  std::string Status;
  std::string Severity;
  std::string Message;
  std::string Evidence;
};
// The check's first six fields.
ValidationStage StageFromCheck(const Check& c);
// One stage as a compact JSON object (target, message and evidence left out
// when empty), and the stages as one array of them.
std::string EncodeStage(const ValidationStage& stage);
std::string EncodeStages(const std::vector<ValidationStage>& stages);
// "integration_validate" of a named integration: "configured" (info,
// "last_event_observed") when its last event was observed, else "broken"
// (medium, "not_observed").
ValidationStage IntegrationStage(const std::string& name, bool observed,
                                 const std::string& message);

// Appends the destination type's synthetic event (made by `version`) to the
// configuration's runtime log, requiring that it is written, not spooled;
// the path written.
Result<std::string> WriteValidationEvent(std::string_view destination_type,
                                         const runtimelog::config::Config& cfg,
                                         const std::string& version);

// What `endpoint test-event` found.
struct PipelineTest {
  std::vector<ValidationStage> stages;
  std::optional<Error> error;
};
// The log-writable check; when it fails, that stage alone and "runtime log
// is not writable: EVIDENCE". Else the "pipeline" event written: a
// "write_test_event" stage that is "ok" (the path written) or "fail" (the
// log path, the append's error, which is also the result's error).
PipelineTest TestPipeline(const runtimelog::config::Config& cfg, const std::string& version);

// "diagnostics-YYYYMMDDTHHMMSSZ" of a time (whole seconds, UTC).
std::string DiagnosticsFolderName(std::chrono::system_clock::time_point t);

// The support bundle in `folder` (created 0755 with its parents first):
// status.json from `status_json` (asked after the folder exists),
// config.redacted.json, and with `include_raw` or `include_summaries` the
// event files of the configuration's log. The first failure is returned.
Status WriteDiagnosticsBundle(const std::string& folder,
                              const std::function<std::string()>& status_json,
                              const runtimelog::config::Config& cfg, bool include_raw,
                              bool include_summaries);

}  // namespace wispen::endpoint::diagnostics
