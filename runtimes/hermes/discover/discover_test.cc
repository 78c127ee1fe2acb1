// Hermes's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/hermes/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::hermes::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Hermes) {
  const std::string own_hermes = "'/h/wispen-hooks' --platform hermes --log '/h/l.jsonl' pre-tool";
  const std::vector<StatusCase> cases = {
      {"hermes own hook",
       {{".hermes/config.yaml",
         "hooks:\n  pre_tool_call:\n    - command: \"" + own_hermes + "\"\n"}},
       {},
       Detect,
       "enabled",
       "Hermes Agent endpoint hooks are configured"},
      {"hermes hooks of another shape",
       {{".hermes/config.yaml", "hooks: [1, 2]\n"}},
       {},
       Detect,
       "misconfigured",
       "Hermes config.yaml is invalid"},
      {"hermes empty file",
       {{".hermes/config.yaml", ""}},
       {},
       Detect,
       "disabled",
       "Hermes config exists but endpoint hooks were not found"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::hermes::discover
