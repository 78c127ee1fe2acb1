// Codex CLI's row of the endpoint install and jobs (internal/endpoint/
// lifecycle/lifecycle_row.h): the install writes the [otel] tables of its
// config.toml; the jobs see the home folder its store resolves CODEX_HOME
// to, unless the store sets that folder aside.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/codex/install/otel/otel.h"
#include "runtimes/codex/store/store.h"

namespace wispen::endpoint::lifecycle {

namespace {

Result<std::string> ConfigureCodexForInstall(const HarnessInstall& in) {
  return runtimes::codex::install::otel::ConfigureCodex(in.grpc, in.user_mode, false);
}

std::optional<std::string> CodexJobConfigDir(std::string_view name, const std::string& home) {
  if (!JobEnvValue(name)) return std::nullopt;
  auto dir = codexsession::InstallHomeDir(home);
  if (!dir || dir->set_aside || dir->dir.empty()) return std::nullopt;
  return dir->dir;
}

}  // namespace

constinit const LifecycleRow lifecycle_rows::kCodexCli{
    .configure = ConfigureCodexForInstall, .job_config_dir = CodexJobConfigDir};

}  // namespace wispen::endpoint::lifecycle
