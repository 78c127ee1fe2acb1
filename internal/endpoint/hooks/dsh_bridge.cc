#include "internal/endpoint/hooks/special_runtimes.h"

namespace wispen::endpoint::hooks {
DshInstallation defaultProbeDshInstallation() { return {}; }
}  // namespace wispen::endpoint::hooks
