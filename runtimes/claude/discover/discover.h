// The discovery of Claude Code: its settings file (the managed one when
// present) and whether its OpenTelemetry environment points at this machine.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::claude::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// The telemetry status of a Claude Code settings file: its environment turns
// telemetry on and every OTLP endpoint it sets is on this machine.
endpoint::harness::StatusMessage claudeStatus(const std::string& path);

}  // namespace wispen::runtimes::claude::discover
