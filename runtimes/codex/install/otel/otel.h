// The OpenTelemetry configurator of Codex CLI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimes::codex::install::otel {

// The nine lines of the Codex [otel] block, each followed by "\n".
std::string codexOTELBlock(std::string_view endpoint, bool prompt, std::string_view line_ending);
// The text without its otel tables, then one blank line and the block (the
// block alone for a text left empty), in the text's own line ending.
std::string mergeCodexOTELWithPrompt(std::string_view text, std::string_view endpoint, bool prompt);
// Points Codex CLI at the collector: the [otel] tables of its config.toml.
// The path written.
Result<std::string> ConfigureCodex(const std::string& endpoint, bool user_mode, bool capture);
// Drops the [otel] tables that point at the local collector; the user's own
// [otel] settings (another endpoint) stay. Whether the file was rewritten.
Result<bool> UnconfigureCodex(const std::string& path);

// Whether `path` is a file UnconfigureCodex takes: a TOML file.
bool IsCodexConfigFile(const std::string& path);

}  // namespace wispen::runtimes::codex::install::otel
