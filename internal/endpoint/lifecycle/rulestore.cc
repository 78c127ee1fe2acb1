// The rule store step of the install, kept apart so the detection layer's
// headers stay out of the install flow's translation unit.
#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/lifecycle/install.h"

namespace wispen::endpoint::lifecycle {

Status defaultEnsureRuleStore(bool user_mode) {
  auto made = detect::EnsureStore(user_mode);
  if (!made) return made.error();
  return {};
}

}  // namespace wispen::endpoint::lifecycle
