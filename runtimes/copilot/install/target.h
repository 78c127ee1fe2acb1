// The hook target of this runtime, as the hook commands use it.
#pragma once

#include "internal/endpoint/hooks/target.h"

namespace wispen::runtimes::copilot::install {

const endpoint::hooks::TargetOps& Target();

}  // namespace wispen::runtimes::copilot::install
