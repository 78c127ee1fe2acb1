// The discovery of Cline: the user-level plug-in and whether it is Wispen's.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::cline::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// The user-level Cline plug-in: <CLINE_DIR or home/.cline>/plugins/wispen.ts;
// "home directory is empty" without a home.
Result<std::string> clinePluginPath();

}  // namespace wispen::runtimes::cline::discover
