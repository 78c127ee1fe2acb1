// The discovery of GitHub Copilot CLI: whether the launch environment or the
// shell profile turns its OpenTelemetry export on towards this machine.
#pragma once

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::copilot::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect(std::string_view expected_endpoint = {});

// COPILOT_HOME (trimmed) when set, else <home>/.copilot; "home directory is
// empty" for a blank home.
Result<std::string> DefaultCopilotDir();

}  // namespace wispen::runtimes::copilot::discover
