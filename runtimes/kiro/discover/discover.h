// The discovery of Kiro: its hook file and whether it is Wispen's.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::kiro::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::kiro::discover
