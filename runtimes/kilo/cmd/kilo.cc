// `wispen endpoint kilo`: the Kilo Code session collector by hand, on the
// commands it shares with OpenCode.
#include "cmd/commands.h"
#include "runtimes/opencode/cmd/opencode.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

std::string resolveKiloStatePath(const std::string& state, bool user_mode) {
  // The file beside the system runtime log its descriptor names.
  const std::string file(
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kKiloCode).system_state_file);
  return resolveCollectorStatePath(state, user_mode, file, [] {
    return opencodesession::DefaultStatePathFor("kilo_code");
  });
}

void reportKiloSweep(cli::Writer& out, const opencodesession::Summary& s) {
  out.Print("kilo sync: {} traces, {} changed, {} events, {} errors\n", s.traces, s.traces_changed,
            s.events_emitted, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
}

std::unique_ptr<cli::Command> NewEndpointKiloCommand() {
  auto group =
      std::make_unique<cli::Command>("kilo", "Collect telemetry from Kilo Code local sessions");
  group->long_help =
      "Collect endpoint telemetry from Kilo Code's local session store.\n"
      "\n"
      "Wispen's normal Kilo Code integration uses a managed plugin for live capture.\n"
      "This command reads Kilo's committed local kilo.db or legacy storage tree\n"
      "so historical sessions and sessions that ran without Wispen's plugin can still be\n"
      "represented in the local endpoint log. Every emitted event is marked\n"
      "harness.collection_method=poll: Wispen sees what Kilo already wrote, so\n"
      "nothing here can hold or deny a tool call.";
  detail::OpenCodeFlavor f;
  f.harness = "kilo_code";
  f.word = "kilo";
  f.display = "Kilo Code";
  f.data_dir_help =
      "Kilo data directory or kilo.db path (default $XDG_DATA_HOME/kilo or ~/.local/share/kilo, "
      "honoring KILO_DB)";
  f.state_help = "Collector cursor file (default ~/.wispen/endpoint/state/kilo-sessions.json)";
  f.resolve_state = resolveKiloStatePath;
  f.report = reportKiloSweep;
  detail::addOpenCodeCommands(*group, f, "Read new Kilo Code session records into the runtime log",
                              "Show Kilo Code local sessions and collection progress");
  return group;
}

}  // namespace wispen::cmd
