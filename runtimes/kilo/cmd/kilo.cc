// `wispen endpoint kilo`: the Kilo Code session collector by hand, on the
// commands it shares with OpenCode.
#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/state_path.h"
#include "cmd/endpoint/sync/sync.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/opencode/cmd/opencode.h"

namespace wispen::cmd {

std::string resolveKiloStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kKiloCode, [] {
    return opencodesession::DefaultStatePathFor("kilo_code");
  });
}

void reportKiloSweep(cli::Writer& out, const opencodesession::Summary& s) {
  reportTraceSweepCounts(out, "kilo", s);
}

std::unique_ptr<cli::Command> NewEndpointKiloCommand() {
  return detail::newOpenCodeGroup(
      {.harness = "kilo_code",
       .word = "kilo",
       .display = "Kilo Code",
       .data_dir_help = "Kilo data directory or kilo.db path (default $XDG_DATA_HOME/kilo or "
                        "~/.local/share/kilo, honoring KILO_DB)",
       .state_help = "Collector cursor file (default ~/.wispen/endpoint/state/kilo-sessions.json)",
       .resolve_state = resolveKiloStatePath,
       .report = reportKiloSweep,
       .short_help = "Collect telemetry from Kilo Code local sessions",
       .long_help =
           "Collect endpoint telemetry from Kilo Code's local session store.\n"
           "\n"
           "Wispen's normal Kilo Code integration uses a managed plugin for live capture.\n"
           "This command reads Kilo's committed local kilo.db or legacy storage tree\n"
           "so historical sessions and sessions that ran without Wispen's plugin can still be\n"
           "represented in the local endpoint log. Every emitted event is marked\n"
           "harness.collection_method=poll: Wispen sees what Kilo already wrote, so\n"
           "nothing here can hold or deny a tool call.",
       .sync_help = "Read new Kilo Code session records into the runtime log",
       .status_help = "Show Kilo Code local sessions and collection progress"});
}

}  // namespace wispen::cmd
