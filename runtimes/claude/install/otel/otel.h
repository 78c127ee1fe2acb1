// The OpenTelemetry configurator of Claude Code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimes::claude::install::otel {

// Points Claude Code at the collector: the telemetry environment in its
// settings.json (the raw request bodies too with `capture`). The path written.
Result<std::string> ConfigureClaude(const std::string& endpoint, bool user_mode, bool capture);
// Takes the configurator's variables out again in place; `before` is the file
// as it was before the install when known, and a variable it already set gets
// that value back. Whether the file was rewritten.
Result<bool> UnconfigureClaude(const std::string& path, std::optional<std::string_view> before);

// Whether `path` is a file UnconfigureClaude takes: a settings.json, in any
// folder (CLAUDE_CONFIG_DIR can move it), so another runtime's file whose path
// says whose it is goes before it.
bool ClaudeSettingsFileNamed(const std::string& path);

}  // namespace wispen::runtimes::claude::install::otel
