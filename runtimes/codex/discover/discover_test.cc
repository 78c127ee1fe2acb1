// Codex's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/codex/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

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

}  // namespace
}  // namespace wispen::runtimes::codex::discover
