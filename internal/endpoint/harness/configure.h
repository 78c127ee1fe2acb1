// What the endpoint install and uninstall do with the OpenTelemetry
// configurators, each in runtimes/<folder>/install/otel/ and reached through
// its row of the OTLP configuration table: a configurator points its
// runtime's own file at the local collector, keeping the rest of the file and
// a dated copy of it as it was. Files are replaced through a temporary file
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

namespace wispen::endpoint::harness {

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
