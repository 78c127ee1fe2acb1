// The discovery of OpenClaw Gateway: its state folder and whether Wispen's
// plug-in, with both of its manifests, is in it.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::openclaw::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::openclaw::discover
