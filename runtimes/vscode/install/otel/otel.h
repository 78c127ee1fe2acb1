// The OpenTelemetry configurator of VS Code.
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

}  // namespace wispen::runtimes::vscode::install::otel
