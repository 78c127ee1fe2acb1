// The OpenTelemetry configurator of VS Code, and the settings text a person
// adds by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimes::vscode::install::otel {

// Points Copilot Chat in VS Code at the collector: its dotted settings in
// the user settings (an empty workspace) or <workspace>/.vscode/settings.json;
// an empty endpoint writes "http://127.0.0.1:4318". The path written.
Result<std::string> ConfigureVSCode(const std::string& endpoint, bool capture_content,
                                    const std::string& workspace);
// Copilot Chat's members, edited in the file's own text, only while they
// point at this machine. Whether the file was rewritten.
Result<bool> UnconfigureVSCode(const std::string& path, std::optional<std::string_view> before);

// The settings text, ending with a line break: for the workspace settings
// when `workspace` is not blank, else the user settings. An empty endpoint
// prints as "http://127.0.0.1:4318"; the endpoint is printed quoted.
std::string PrintConfig(std::string_view endpoint, bool capture_content,
                        std::string_view workspace);

// Whether `path` is a file UnconfigureVSCode takes: one in a User folder
// (the user settings) or a .vscode folder (a workspace's).
bool IsVSCodeSettingsFile(const std::string& path);

}  // namespace wispen::runtimes::vscode::install::otel
