// Pi's row of the endpoint install (pi_lifecycle_row.h).
#include "runtimes/pi/lifecycle/pi_lifecycle_row.h"

namespace wispen::endpoint::lifecycle {

constinit const LifecycleRow lifecycle_rows::kPi = runtimes::pi::lifecycle::kPiLifecycleRow;

}  // namespace wispen::endpoint::lifecycle
