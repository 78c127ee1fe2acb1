// CI harness telemetry settings: the canonical harness names of a CI session,
// the environment that points Claude Code and Codex at the job-local
// collector, the private Codex configuration home, and the OpenTelemetry
// resource attributes that tag every record with the CI run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::ci {

using EnvMap = std::map<std::string, std::string>;

// "claude" for claude / claude_code, "codex" for codex / codex_cli (compared
// trimmed and lower-cased); empty for a blank name; anything else fails with
// "unsupported CI harness %q; supported values are claude and codex" quoting
// the name as typed.
Result<std::string> NormalizeHarness(std::string_view name);
// The harness a CI run records when none is named: Claude Code's OTLP target
// word.
std::string_view DefaultHarness();

// The canonical names of a comma-separated list (`fallback` when the list is
// blank), repeats dropped in first-seen order; fails on the first bad name
// and with "at least one CI harness is required" when none is left.
Result<std::vector<std::string>> NormalizeHarnesses(std::string_view list,
                                                    std::string_view fallback);

// NAME=VALUE entries as a map: split at the first "=", entries without one or
// with an empty name dropped, a later repeat winning.
EnvMap EnvListToMap(const std::vector<std::string>& env);
// The map as NAME=VALUE entries (in key order).
std::vector<std::string> EnvMapToList(const EnvMap& env);
// This process's environment as NAME=VALUE entries.
std::vector<std::string> ProcessEnviron();

// The attribute text of a run: "wispen.origin=ci" and the run's non-blank
// members as "wispen.run.<key>=<percent-encoded value>", then
// "wispen.run.ephemeral=true" when it is ephemeral. Empty for no run.
std::string RunResourceAttributes(const std::optional<morvellanobserve::RunInfo>& run);

// `env` with OTEL_RESOURCE_ATTRIBUTES extended by the run's attribute text
// (the trimmed old value, ",", the text), or set to the text when it had
// none. Unchanged when the run gives no text.
std::vector<std::string> WithCIResourceAttributes(std::vector<std::string> env,
                                                  const std::optional<morvellanobserve::RunInfo>& run);

// The Codex configuration file for an OTLP gRPC endpoint.
std::string CodexConfigTOML(std::string_view endpoint);

struct HarnessConfig {
  std::vector<std::string> names;
  EnvMap env;
  EnvMap paths;  // "codex_home" when Codex is configured
};

// The settings for a harness list (default "claude"): for codex a private
// codex-home/config.toml under `base_dir` (0600, folder 0755) and CODEX_HOME;
// for claude the OTLP variables for `endpoint` and the export-interval
// defaults unless `process_env` sets them; then the resource attributes and
// WISPEN_CI_BASE_DIR. A failure to write the Codex home is returned.
Result<HarnessConfig> BuildHarnessConfig(const std::vector<std::string>& process_env,
                                         std::string_view harness, std::string_view endpoint,
                                         const std::string& base_dir,
                                         const std::optional<morvellanobserve::RunInfo>& run);

}  // namespace wispen::ci
