// The discovery of Junie CLI: its config.json and whether Wispen's hooks are in
// it.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::junie::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::junie::discover
