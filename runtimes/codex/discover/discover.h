// The discovery of Codex CLI: its config.toml and whether its [otel] tables
// point at this machine.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::codex::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// The telemetry status of a Codex CLI config.toml: an [otel] exporter that
// points at this machine.
endpoint::harness::StatusMessage codexStatus(const std::string& path);

}  // namespace wispen::runtimes::codex::discover
