// The OpenTelemetry configurator of Gemini CLI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimes::gemini::install::otel {

// Points Gemini CLI at the collector: the telemetry object of its
// settings.json. The path written.
Result<std::string> ConfigureGemini(const std::string& endpoint, bool user_mode, bool capture);
// Its telemetry members, edited in the file's own text (comments and layout
// stay), only while they point at this machine. Whether the file was
// rewritten.
Result<bool> UnconfigureGemini(const std::string& path, std::optional<std::string_view> before);

// Whether `path` is a file UnconfigureGemini takes: one in a .gemini folder.
bool IsGeminiSettingsFile(const std::string& path);

}  // namespace wispen::runtimes::gemini::install::otel
