// Cursor's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/cursor/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::cursor::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Cursor) {
  const std::string own_cursor =
      "'/h/wispen-hooks' --platform cursor --log '/h/runtime.jsonl' pre-tool";
  const std::vector<StatusCase> cases = {
      {"cursor own hook",
       {{".cursor/hooks.json",
         "{\"version\":1,\"hooks\":{\"preToolUse\":[{\"command\":\"" + own_cursor + "\"}]}}"}},
       {},
       Detect,
       "enabled",
       "Cursor endpoint hooks are configured"},
      {"cursor unparsable",
       {{".cursor/hooks.json", "{\"hooks\": ["}},
       {},
       Detect,
       "disabled",
       "Cursor hooks exist but endpoint hooks were not found"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::cursor::discover
