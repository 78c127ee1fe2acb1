// Factory Droid's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/factory/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::factory::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Factory) {
  const std::vector<StatusCase> cases = {
      {"factory profile on a fish shell",
       {{".profile", "export OTEL_TELEMETRY_ENDPOINT='http://127.0.0.1:4318'\n"}},
       {{"SHELL", "/usr/bin/fish"}},
       Detect,
       "enabled",
       "Factory Droid telemetry is configured for local OTLP HTTP"},
      {"factory endpoint on a look-alike host",
       {{".bash_profile", "export OTEL_TELEMETRY_ENDPOINT=https://localhost.evil.example\n"}},
       {},
       Detect,
       "misconfigured",
       "Factory Droid OTEL endpoint does not point to localhost"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::factory::discover
