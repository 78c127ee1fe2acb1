// Gemini CLI's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/gemini/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::gemini::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Gemini) {
  const std::vector<StatusCase> cases = {
      {"gemini target Local",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":true,\"target\":\"Local\",\"otlpEndpoint\":"
         "\"http://localhost:4317\",\"otlpProtocol\":\"grpc\",\"useCollector\":true}}"}},
       {},
       Detect,
       "misconfigured",
       "Gemini telemetry target is not local"},
      {"gemini configured, empty outfile",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":\"TRUE\",\"target\":\"local\",\"outfile\":\"\","
         "\"otlpEndpoint\":\"http://localhost:4317\",\"otlpProtocol\":\"grpc\","
         "\"useCollector\":1}}"}},
       {},
       Detect,
       "enabled",
       "Gemini telemetry is configured for local OTLP; project settings and environment "
       "variables may override this user config"},
      {"gemini endpoint on a look-alike host",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":true,\"target\":\"local\",\"otlpEndpoint\":"
         "\"https://localhost.evil.example:4317\",\"otlpProtocol\":\"grpc\"}}"}},
       {},
       Detect,
       "misconfigured",
       "Gemini OTLP endpoint does not point to localhost"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::gemini::discover
