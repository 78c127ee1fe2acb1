// The discovery of Amp: its plug-in folder, told apart from other programs
// named amp, and whether Wispen's plug-in is in it.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::amp::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// Amp: the path, or the path with links resolved, holds "/@sourcegraph/amp/"
// or "/.amp/bin/" (back-slashes read as slashes).
bool ampExecutableIsSourcegraphs(const std::string& path);

}  // namespace wispen::runtimes::amp::discover
