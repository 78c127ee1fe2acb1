// The discovery of Gemini CLI: its settings.json and whether its telemetry
// object points at this machine.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::gemini::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// The telemetry status of a Gemini CLI settings file: its telemetry object
// sends to a local collector over gRPC.
endpoint::harness::StatusMessage geminiStatus(const std::string& path);

// <GEMINI_CLI_HOME>/.gemini/settings.json when that variable is set, else
// <home>/.gemini/settings.json.
std::string GeminiSettingsPath(const std::string& home);

}  // namespace wispen::runtimes::gemini::discover
