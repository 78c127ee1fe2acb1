// Devin CLI's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/devin/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::devin::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Devin) {
  const std::vector<StatusCase> cases = {
      {"devin session database only",
       {{".local/share/devin/cli/sessions.db", "SQLite format 3"}},
       {},
       Detect,
       "missing",
       "Devin CLI endpoint hooks were not found Session history found at " +
           (Home() / ".local/share/devin/cli/sessions.db").string() +
           "; read it with wispen endpoint devin sync."},
  };
  ExpectStatusRules(cases, [](const StatusCase& c, const Harness& h) {
    if (c.name == "devin session database only") {
      EXPECT_TRUE(h.Detected);
    }
  });
}

}  // namespace
}  // namespace wispen::runtimes::devin::discover
