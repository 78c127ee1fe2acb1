// The tests of this program that use the shared environment run it over the
// stand-in event of standin.h, whose shape exercises what the real event
// record does not have (maps, hidden and unsupported members).
#include <gtest/gtest.h>

#include <string>

#include "pkg/morvellanobserve/threatrules/env.h"
#include "pkg/morvellanobserve/threatrules/standin.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

class StandInEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The shared environment is built once per process. The rule-file tests
    // evaluate real event records, so a run limited to them keeps the real
    // schema; ctest runs every test in a process of its own with such a filter.
    const std::string filter = GTEST_FLAG_GET(filter);
    for (const char* suite : {"RuleTest.", "PackTest.", "YamlTest.", "DerivedTest.", "EventRulesTest.", "FieldsTest.", "PrefilterTest.", "CostTest."}) {
      if (filter.rfind(suite, 0) == 0) return;
    }
    EventTypes = []() -> Result<Schema> { return StandInEventSchema(); };
  }
};

[[maybe_unused]] ::testing::Environment* const kStandIn =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
