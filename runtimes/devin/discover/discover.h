// The discovery of Devin CLI: its hooks (the project's when present) and its
// session database.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::devin::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// Devin CLI's session database: ~/.local/share/devin/cli/sessions.db, or
// devin/cli/sessions.db under the temporary folder without a home.
std::string DevinDefaultDBPath();

}  // namespace wispen::runtimes::devin::discover
