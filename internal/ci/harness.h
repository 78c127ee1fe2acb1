// CI harness telemetry settings: the canonical harness names of a CI session
// (the runtimes whose descriptor marks them for CI), the environment and
// configuration each runtime's own code gives it to export to the job-local
// collector, and the OpenTelemetry resource attributes that tag every record
// with the CI run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::ci {

using EnvMap = std::map<std::string, std::string>;

// A CI runtime's OTLP target word for that word or the runtime's id
// (compared trimmed and lower-cased); empty for a blank name; anything else
// fails with "unsupported CI harness %q; supported values are A and B"
// quoting the name as typed and naming the CI runtimes' target words.
Result<std::string> NormalizeHarness(std::string_view name);
// The harness a CI run records when none is named: the first CI runtime's
// OTLP target word.
std::string_view DefaultHarness();
// Every CI runtime's OTLP target word, comma-separated: what `ci start`
// configures when no harness is named.
std::string DefaultHarnessList();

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

struct HarnessConfig {
  std::vector<std::string> names;
  EnvMap env;
  // The configuration folders written for the job, under the lower-cased
  // name of the variable that points the runtime at its folder.
  EnvMap paths;
};

// The settings for a harness list (default: DefaultHarness): for each
// runtime what its own CI configuration gives (for one that reads a private
// configuration folder, the folder written under `base_dir` and the
// variable naming it; for one configured by environment, its OTLP variables
// for `endpoint` with the defaults `process_env` does not set), then the
// resource attributes and WISPEN_CI_BASE_DIR. A failure to write a
// configuration folder is returned.
// The configuration folders of `paths` (HarnessConfig::paths) that a CI
// runtime's variable names, as that variable and the folder, in list order;
// an empty folder is passed over.
struct ConfigDir {
  std::string env;
  std::string path;
};
std::vector<ConfigDir> ConfigDirs(const EnvMap& paths);
// Whether `name` is the variable that points a CI runtime at its
// configuration folder (the first of its descriptor's config_dir_env).
bool IsConfigDirVariable(std::string_view name);

Result<HarnessConfig> BuildHarnessConfig(const std::vector<std::string>& process_env,
                                         std::string_view harness, std::string_view endpoint,
                                         const std::string& base_dir,
                                         const std::optional<morvellanobserve::RunInfo>& run);

}  // namespace wispen::ci
