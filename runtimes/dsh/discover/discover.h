// The discovery of DeepSeek Harness: its hooks, whether dsh can load them, and
// how much of its native sessions has been collected.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::dsh::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// The doctor's repair for the discovered record `h` where the hook install
// alone does not help: its hooks file is there but the hook bridge does not
// run it; empty otherwise.
std::string RepairAction(const endpoint::harness::Harness& h);

}  // namespace wispen::runtimes::dsh::discover
