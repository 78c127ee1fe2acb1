// The discovery of Harness²: its runs directories (the default one and those
// earlier collections were given) and how many of the trajectories in them
// have been collected.
#pragma once

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::harness2::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::harness2::discover
