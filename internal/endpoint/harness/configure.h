// The OpenTelemetry configurators, each in runtimes/<folder>/install/otel/:
// point Claude Code (environment in its settings.json), Codex CLI (the [otel]
// tables of config.toml), Gemini CLI (the telemetry object of its
// settings.json) and VS Code (Copilot Chat's dotted settings) at the local
// collector, keeping the rest of each file and a dated copy of it as it was. Files are replaced through a temporary file
// and a rename, so a crash cannot truncate them; an existing file keeps its
// permission bits (0600 when created), a symbolic link keeps pointing where
// it did (its target is replaced), and numbers keep their digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/otelconfig/otelconfig.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/install/otel/otel.h"
#include "runtimes/codex/install/otel/otel.h"
#include "runtimes/gemini/install/otel/otel.h"
#include "runtimes/vscode/install/otel/otel.h"

namespace wispen::endpoint::harness {

// The configurators, each in its runtime's folder. Each returns the path
// written. The user mode does not change which file is edited (always the
// current user's); `capture` matters to Claude Code only.
using runtimes::claude::install::otel::ConfigureClaude;
using runtimes::codex::install::otel::ConfigureCodex;
using runtimes::gemini::install::otel::ConfigureGemini;
using runtimes::vscode::install::otel::ConfigureVSCode;
using runtimes::codex::install::otel::codexOTELBlock;
using runtimes::codex::install::otel::mergeCodexOTELWithPrompt;
// Taking the configurators' settings out again in place, for an uninstall
// that finds the file changed since the install: every other key and line
// stays as the user left it. A missing file, or one without those settings,
// is left untouched (false); a file that cannot be parsed is an error and is
// not changed.
using runtimes::claude::install::otel::UnconfigureClaude;
using runtimes::codex::install::otel::UnconfigureCodex;
using runtimes::gemini::install::otel::UnconfigureGemini;
using runtimes::vscode::install::otel::UnconfigureVSCode;

// Takes the configurators' settings out of a file one of them wrote (an
// install records its paths alone), telling the runtime by the path: the
// first runtime in the catalogue's order whose own test claims the path,
// else one whose file is known by its name only (Claude Code's
// settings.json, which a variable can move to any folder). nullopt when no
// configurator's file looks like it.
std::optional<Result<bool>> UnconfigureByPath(const std::string& path,
                                              std::optional<std::string_view> before);

// The configurator of a runtime whose descriptor has profile_otlp_config (its
// row of the OTLP configuration table), in user mode with `capture` (read by
// a runtime that captures model context); nullopt for any other runtime.
std::optional<Result<std::string>> ConfigureProfileOtlp(runtimes::catalog::Runtime r,
                                                        const std::string& endpoint,
                                                        bool capture);

// The settings a configurator changes in a runtime's file, as "NAME=value"
// (Claude Code's environment) or "key = value" (Codex's [otel] table)
// lines, for the install summary. Empty for a file it does not know.
std::vector<std::string> ChangedSettings(const std::string& path, std::string_view before,
                                         std::string_view after);

}  // namespace wispen::endpoint::harness
