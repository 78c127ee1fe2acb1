// The discovery of Claude Cowork: its telemetry is set by the organisation, so
// it is named and never detected here.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::cowork::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::cowork::discover
