// The discovery of OpenHands: its user and project hooks.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::openhands::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::openhands::discover
