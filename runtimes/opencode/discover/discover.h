// The discovery of opencode: its configuration folder and whether Wispen's
// plug-in is in it.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::opencode::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// opencode's configuration folder: OPENCODE_CONFIG_DIR, else
// <XDG_CONFIG_HOME>/opencode, else <home>/.config/opencode (each made
// absolute); "home directory is required to resolve opencode's config
// directory" without any of them.
Result<std::string> OpenCodeConfigDir(const std::string& home);

}  // namespace wispen::runtimes::opencode::discover
