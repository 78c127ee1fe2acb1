// The discovery of Kilo Code: its plug-in folder, told apart from the text
// editor of the same name, and whether Wispen's plug-in loads.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::kilo::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// Kilo Code: the base name, lower-cased and without a final ".exe", is
// "kilocode", or the path (or its link target) holds "/@kilocode/".
bool kiloExecutableIsKiloCodes(const std::string& path);

}  // namespace wispen::runtimes::kilo::discover
