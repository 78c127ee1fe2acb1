// The discovery of Devin Desktop: the application and its Cascade hooks (the
// project's when present).
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::devindesktop::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::devindesktop::discover
