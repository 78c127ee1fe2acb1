// The hidden --job-env flag of scheduled commands and the file it names.
#include "cmd/root.h"
#include "internal/endpoint/service/service.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

void addJobEnvFlag(cli::Command& cmd) {
  cmd.Flags()
      .String("job-env", 0, "", "Internal: file holding the scheduled job's environment")
      .hidden = true;
}

void applyScheduledJobEnv(cli::Command& cmd) {
  cli::Flag* flag = cmd.LookupFlag("job-env");
  if (!flag) return;
  std::string path(sys::TrimSpace(flag->String()));
  if (path.empty()) return;
  auto env = endpoint::service::ReadJobEnvFile(path);
  if (!env) {
    cmd.ErrOrStderr().Print("wispen: scheduled job environment not applied: {}\n",
                            env.error().Message());
    return;
  }
  for (const auto& [name, value] : *env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    // The environment cannot hold a NUL byte; such a value cannot be set.
    if (value.find('\0') != std::string::npos) continue;
    sys::Setenv(name.c_str(), value);
  }
}

}  // namespace wispen::cmd
