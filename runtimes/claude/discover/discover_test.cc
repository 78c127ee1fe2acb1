// Claude Code's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/claude/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::claude::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Claude) {
  const std::string claude_settings = (Home() / ".claude/settings.json").string();
  auto claude_env = [](const std::string& members) {
    return std::string("{\"env\":{") + members + "}}";
  };
  const std::vector<StatusCase> cases = {
      {"claude telemetry switch as a string",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":\"true\",\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"http://127.0.0.1:4317\"")}},
       {},
       Detect,
       "disabled",
       "CLAUDE_CODE_ENABLE_TELEMETRY is not enabled"},
      {"claude remote traces endpoint",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":1,\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"http://127.0.0.1:4317\",\"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT\":\"\","
                    "\"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT\":\"https://otel.example.com\"")}},
       {},
       Detect,
       "misconfigured",
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT sends Claude telemetry away from localhost"},
      {"claude endpoint on a look-alike host",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":\"1\",\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"https://localhost.evil.example:4317\"")}},
       {},
       Detect,
       "misconfigured",
       "OTLP endpoint does not point to localhost"},
      {"claude bare host and port",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":1.0,\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"localhost:4317\"")}},
       {},
       Detect,
       "enabled",
       "Claude telemetry is configured for local OTLP"},
      {"claude settings not JSON",
       {{".claude/settings.json", "{oops"}},
       {},
       Detect,
       "misconfigured",
       "Claude settings file " + claude_settings + " is not valid JSON: *"},
      {"claude env missing",
       {{".claude/settings.json", "null"}},
       {},
       Detect,
       "disabled",
       "Claude telemetry env is missing"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::claude::discover
