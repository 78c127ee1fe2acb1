// Every test of this program runs the shared environment over the stand-in
// event of standin.h, whose shape exercises what the real event record does
// not have (maps, hidden and unsupported members).
#include <gtest/gtest.h>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/standin.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

class StandInEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    EventTypes = []() -> Result<Schema> { return StandInEventSchema(); };
  }
};

[[maybe_unused]] ::testing::Environment* const kStandIn =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
