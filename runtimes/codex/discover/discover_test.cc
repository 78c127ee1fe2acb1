// Codex's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/codex/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"
#include "runtimes/codex/discover/doctor.h"

namespace wispen::runtimes::codex::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Codex) {
  const std::vector<StatusCase> cases = {
      {"codex words only in comments",
       {{".codex/config.toml", "# [otel]\n# exporter otlp-http at localhost\nmodel = \"x\"\n"}},
       {},
       Detect,
       "enabled",
       "Codex telemetry is configured for local OTLP"},
      {"codex without exporter",
       {{".codex/config.toml", "[otel]\nenvironment = \"dev\"\n"}},
       {},
       Detect,
       "disabled",
       "Codex OTEL exporter is not configured"},
  };
  ExpectStatusRules(cases);
}

// The token attribution check: usage that names its session counts as
// attributed whether it came as turn spans or as log records, so a session
// whose usage arrived only as logs is not reported as missing it.
TEST(CodexDoctor, TokenAttributionCountsSessionUsageFromLogs) {
  struct Case {
    runtimelog::logscan::TurnUsageSignals signals;
    std::string status, evidence;
  } cases[] = {
      {{.SessionStartContexts = 1, .TurnSpans = 0, .LegacyTokenUsageMetrics = 0,
        .SessionUsageEvents = 3},
       "ok", "codex_turn_usage_observed"},
      {{.SessionStartContexts = 1, .TurnSpans = 2}, "ok", "codex_turn_usage_observed"},
      {{.SessionStartContexts = 1}, "warn", "codex_session_without_turn_usage"},
      {{}, "ok", "codex_usage_not_observed"},
      {{.LegacyTokenUsageMetrics = 1}, "warn", "codex_legacy_usage_metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    DoctorRow row = TokenAttributionCheck(c.signals, "wispen endpoint install");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.evidence, c.evidence);
  }
}

}  // namespace
}  // namespace wispen::runtimes::codex::discover
