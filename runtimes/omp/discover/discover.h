// The discovery of Oh My Pi: its agent folder and whether Wispen's extension is
// in it.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::omp::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::omp::discover
