// The discovery of Grok Build: its hooks and how much of its committed sessions
// has been collected.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::grok::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

}  // namespace wispen::runtimes::grok::discover
