// Copilot CLI's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/copilot/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::copilot::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Copilot) {
  const std::vector<StatusCase> cases = {
      {"copilot profile export in quotes",
       {{".bash_profile", "export COPILOT_OTEL_ENABLED=\"true\"\n"}},
       {},
       [] { return Detect(""); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
      {"copilot file exporter in the environment",
       {{".bash_profile", "export COPILOT_OTEL_ENABLED=true\n"}},
       {{"COPILOT_OTEL_FILE_EXPORTER_PATH", "/tmp/x.jsonl"}},
       [] { return Detect(""); },
       "misconfigured",
       "GitHub Copilot CLI file exporter is configured and will bypass local OTLP"},
      {"copilot profile without its variables",
       {{".bash_profile", "export PATH=/bin\n"}},
       {},
       [] { return Detect(""); },
       "disabled",
       "GitHub Copilot CLI OTel env is not configured"},
      {"copilot endpoint alone turns the export on",
       {{".bash_profile", "export OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4318\n"}},
       {},
       [] { return Detect("http://127.0.0.1:4318"); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
      {"copilot endpoint with the switch off",
       {{".bash_profile",
         "COPILOT_OTEL_ENABLED=false\nOTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4318\n"}},
       {},
       [] { return Detect("http://127.0.0.1:4318"); },
       "disabled",
       "GitHub Copilot CLI OTel env is not configured"},
      {"copilot endpoint without the expected port",
       {{".bash_profile", "COPILOT_OTEL_ENABLED=1\nCOPILOT_OTEL_ENDPOINT=http://localhost\n"}},
       {},
       [] { return Detect("http://127.0.0.1:4318"); },
       "misconfigured",
       "GitHub Copilot CLI OTLP endpoint does not point to localhost"},
      {"copilot endpoint with upper-case host and the port",
       {{".bash_profile", "COPILOT_OTEL_ENABLED=1\nCOPILOT_OTEL_ENDPOINT=http://LOCALHOST:4318\n"}},
       {},
       [] { return Detect("http://127.0.0.1:4318"); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::copilot::discover
