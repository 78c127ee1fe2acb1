// `wispen endpoint elastic up|down`: the Elastic pack's local Elasticsearch,
// Kibana and Filebeat stack run with docker compose in the pack's folder,
// with the runtime log's folder mounted for Filebeat. Light header.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

Status runEndpointElasticUp(cli::Command& c, const context::Context& ctx);
Status runEndpointElasticDown(cli::Command& c, const context::Context& ctx);

// Writes the Elastic pack into `pack_dir` for `log_path` unless a
// docker-compose.yml is already there (an existing pack is used unchanged,
// whatever log path it was rendered for); true when it wrote the pack. An
// error of the existence check other than a missing file is returned.
Result<bool> ensureElasticPack(const std::string& pack_dir, const std::string& log_path);

// Runs `docker compose ARGS...` in `pack_dir` with exactly `env`, its output
// and errors passed through to `c`'s writers, killed when `ctx` ends. Fails
// with "docker-compose.yml not found in <dir>: <cause>" before anything
// runs, and with the child's failure ("exit status 1") unchanged.
Status runDockerCompose(cli::Command& c, const context::Context& ctx, const std::string& pack_dir,
                        const std::vector<std::string>& env,
                        const std::vector<std::string>& args);

// The variable's value with surrounding blanks trimmed, or `fallback` when
// that is empty.
std::string envDefault(const char* name, const std::string& fallback);

}  // namespace wispen::cmd
