// The OpenTelemetry configurators: point Claude Code (environment in its
// settings.json), Codex CLI (the [otel] tables of config.toml), Gemini CLI
// (the telemetry object of its settings.json) and VS Code (Copilot Chat's
// dotted settings) at the local collector, keeping the rest of each file and
// a dated copy of it as it was. Files are replaced through a temporary file
// and a rename, so a crash cannot truncate them; an existing file keeps its
// permission bits (0600 when created), a symbolic link keeps pointing where
// it did (its target is replaced), and numbers keep their digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

// Each returns the path written. The user mode does not change which file is
// edited (always the current user's); `capture` matters to Claude Code only.
Result<std::string> ConfigureClaude(const std::string& endpoint, bool user_mode, bool capture);
Result<std::string> ConfigureCodex(const std::string& endpoint, bool user_mode, bool capture);
Result<std::string> ConfigureGemini(const std::string& endpoint, bool user_mode, bool capture);
// The configurator of a runtime whose descriptor has profile_otlp_config, in
// user mode (Claude Code's `capture` as given, the others' off); nullopt for
// any other runtime.
std::optional<Result<std::string>> ConfigureProfileOtlp(runtimes::catalog::Runtime r,
                                                        const std::string& endpoint,
                                                        bool capture);
// An empty workspace edits the user settings, else <workspace>/.vscode/settings.json;
// an empty endpoint writes "http://127.0.0.1:4318".
Result<std::string> ConfigureVSCode(const std::string& endpoint, bool capture_content,
                                    const std::string& workspace);

// The settings object of a JSON file for an update: a missing file is a new
// empty object (no copy); otherwise decoded ("<label> settings file <path> is
// not valid JSON: ...") and copied aside by `backup`.
Result<json::Value> readSettingsForUpdate(std::string_view label, const std::string& path);
// Writes `bytes` to "<path>.wispen.<YYYYMMDDTHHMMSSZ>.bak" (UTC, from the
// replaceable clock), mode 0600, replacing a copy of that name; nothing for
// empty content.
Status backup(const std::string& path, std::string_view bytes);

// The nine lines of the Codex [otel] block, each followed by "\n".
std::string codexOTELBlock(std::string_view endpoint, bool prompt, std::string_view line_ending);
// The text without its otel tables, then one blank line and the block (the
// block alone for a text left empty), in the text's own line ending.
std::string mergeCodexOTELWithPrompt(std::string_view text, std::string_view endpoint,
                                     bool prompt);

// Taking the configurators' settings out again in place, for an uninstall
// that finds the file changed since the install: every other key and line
// stays as the user left it. `before` is the file as it was before the
// install when known; a variable it already set gets that value back. Each
// answers whether the file was rewritten; a missing file, or one without
// those settings, is left untouched (false). A file that cannot be parsed is
// an error and is not changed.
Result<bool> UnconfigureClaude(const std::string& path, std::optional<std::string_view> before);
// Drops the [otel] tables that point at the local collector; the user's own
// [otel] settings (another endpoint) stay.
Result<bool> UnconfigureCodex(const std::string& path);
// Gemini CLI's telemetry members and VS Code's Copilot Chat members, edited
// in the file's own text (comments and layout stay); only while they point
// at this machine.
Result<bool> UnconfigureGemini(const std::string& path, std::optional<std::string_view> before);
Result<bool> UnconfigureVSCode(const std::string& path, std::optional<std::string_view> before);

// The settings a configurator changes in a runtime's file, as "NAME=value"
// (Claude Code's environment) or "key = value" (Codex's [otel] table)
// lines, for the install summary. Empty for a file it does not know.
std::vector<std::string> ChangedSettings(const std::string& path, std::string_view before,
                                         std::string_view after);

}  // namespace wispen::endpoint::harness
