// The discovery of VS Code: its user settings and whether Copilot Chat's
// OpenTelemetry export points at this machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::vscode::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect(std::string_view expected_endpoint = {});

// Copilot Chat's OpenTelemetry settings in `settings_path` against the
// local HTTP receiver `expected_endpoint` (any local port when empty).
endpoint::harness::StatusMessage VSCodeOTelStatus(const std::string& settings_path,
                                                  std::string_view expected_endpoint);

// VS Code's user data folders for a system name ("linux", "darwin",
// "windows"): at most one.
std::vector<std::string> vscodeUserDataDirsForOS(std::string_view os);
// <first user data folder>/User/settings.json; without one "unsupported
// operating system %q".
Result<std::string> vscodeUserSettingsPath(std::string_view os);
// <workspace>/.vscode/settings.json; an empty workspace is the working folder.
Result<std::string> VSCodeWorkspaceSettingsPath(const std::string& workspace);

}  // namespace wispen::runtimes::vscode::discover
