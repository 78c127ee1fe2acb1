// The Codex configuration a CI job runs Codex CLI with: a private
// configuration home whose [otel] tables point at the job's collector.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimes::codex::install::otel {

// The config.toml of a CI job's Codex home: the CI environment, prompts
// logged, and an OTLP gRPC exporter to `endpoint`.
std::string CIConfigTOML(std::string_view endpoint);

// Writes `base_dir`/codex-home (folder 0755) with CIConfigTOML as its
// config.toml (0600) and returns the home's path; the first failure to
// create or write is returned.
Result<std::string> WriteCIHome(const std::string& base_dir, std::string_view endpoint);

}  // namespace wispen::runtimes::codex::install::otel
