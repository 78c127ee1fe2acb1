// The hook target of this runtime, as the hook commands use it.
#pragma once

#include "internal/endpoint/hooks/target.h"

namespace wispen::runtimes::devin::install {

const endpoint::hooks::TargetOps& Target();
// Devin Desktop's, whose installer shares this folder's file code.
const endpoint::hooks::TargetOps& DesktopTarget();

}  // namespace wispen::runtimes::devin::install
