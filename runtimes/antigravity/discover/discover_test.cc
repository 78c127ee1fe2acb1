// Antigravity's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/antigravity/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::antigravity::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Antigravity) {
  const std::string own_ag = "'/h/wispen-hooks' --platform antigravity --log '/h/l.jsonl' pre-tool";
  const std::vector<StatusCase> cases = {
      {"antigravity project file",
       {{"./.agents/hooks.json",
         "{\"wispen-endpoint\":{\"Stop\":[{\"command\":\"" + own_ag + "\"}]}}"},
        {".gemini/config/hooks.json", "{}"}},
       {},
       Detect,
       "enabled",
       "Antigravity endpoint hooks are configured"},
      {"antigravity legacy schema in the project file",
       {{"./.agents/hooks.json",
         "{\"wispen-endpoint\":{\"Stop\":[{\"hooks\":[{\"command\":\"" + own_ag + "\"}]}]}}"}},
       {},
       Detect,
       "disabled",
       "Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity does not run; "
       "rerun wispen endpoint hooks install --harness antigravity --level project to rewrite "
       "them"},
      {"antigravity foreign hooks only",
       {{".gemini/config/hooks.json", "{\"mine\":{\"Stop\":[{\"command\":\"echo\"}]}}"}},
       {},
       Detect,
       "disabled",
       "Antigravity hooks exist but endpoint hooks were not found"},
      {"antigravity invalid",
       {{".gemini/config/hooks.json", "[]"}},
       {},
       Detect,
       "misconfigured",
       "Antigravity hooks JSON is invalid"},
  };
  ExpectStatusRules(cases, [](const StatusCase& c, const Harness& h) {
    if (c.name == "antigravity project file") {
      EXPECT_EQ(h.ConfigPath, (std::filesystem::current_path() / ".agents/hooks.json").string());
      EXPECT_TRUE(h.Detected);
    }
  });
}

}  // namespace
}  // namespace wispen::runtimes::antigravity::discover
