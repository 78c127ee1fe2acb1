// Devin Desktop's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/devindesktop/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::devindesktop::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Devindesktop) {
  const std::vector<StatusCase> cases = {
      {"devin desktop own hook",
       {{".codeium/windsurf/hooks.json",
         "{\"hooks\":{\"pre_run_command\":[{\"command\":\"'/h/wispen-hooks' --platform "
         "devin-desktop --log '/h/l' pre-tool\"}]}}"}},
       {},
       Detect,
       "enabled",
       "Devin Desktop Cascade/Windsurf endpoint hooks are configured; generate a Devin Desktop "
       "event and check the Wispen runtime log to validate hook execution"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::devindesktop::discover
