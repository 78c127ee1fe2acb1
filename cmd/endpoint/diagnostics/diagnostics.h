// `wispen endpoint inventory heartbeat`: what the scheduled inventory job
// runs. One run scans one user's agent configuration, appends an
// "inventory.heartbeat" event to inventory_state.jsonl beside the runtime log
// and, when the inventory's digest changed for that home, an
// "inventory.snapshot" event with the whole inventory, then remembers the
// digest in inventory-state.json under its lock. In system mode the scan
// covers the console user, confined to that user's home. Also the event
// writer that `endpoint inventory --write-event` shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/inventory/inventory.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The outcome of one run, printed with --json.
struct inventoryHeartbeatWriteResult {
  bool Written = false;
  bool SnapshotWritten = false;
  std::string SkippedReason;  // "disabled" or "hook_trigger_retired"
  std::string SnapshotDigest;
  std::string PreviousDigest;
};
// One compact JSON object: written, snapshot_written, then skipped_reason,
// snapshot_digest and previous_snapshot_digest when not empty.
std::string encodeHeartbeatResult(const inventoryHeartbeatWriteResult& r);

Status runEndpointInventoryHeartbeat(cli::Command& c, const std::vector<std::string>& args);

// Without a config path: the mode's configuration with the log path applied.
// With one: the file decoded into an empty configuration, its destinations
// normalised and validated; a non-empty log path replaces its log_path, and
// an empty log_path becomes the default log of the file's own mode.
Result<runtimelog::config::Config> loadInventoryHeartbeatConfig(bool user_mode,
                                                              const std::string& log_path,
                                                              const std::string& config_path);

// The console user the system heartbeat scans.
struct heartbeatScope {
  std::string Home;  // empty: nobody to scan
  int64_t UID = -1;  // the account's uid (-1 when unknown)
  bool NoConsoleUser = false;
};
// The active console user when one is found and inventoriable (a lookup
// error is a warning on `warn`); otherwise no console user.
heartbeatScope systemHeartbeatScope(cli::Writer& warn);

// Refuses empty homes, the names "root" and "loginwindow", names beginning
// with "_", and the homes "/", "/var/root", "/var/empty" and "/nonexistent"
// (both trimmed first).
bool isInventoriableUser(const std::string& user, const std::string& home);

// The heartbeat settings of a configuration.
struct heartbeatSettings {
  bool Enabled = true;
  std::vector<std::string> Runtimes;
  bool IncludeContents = false;
  int64_t MaxContentBytes = 0;
};
heartbeatSettings heartbeatSettingsOf(const runtimelog::config::Config& cfg);

// One run under the state's lock (see the file comment): the outcome, and
// the error that stopped it. Warnings go to `warn`. Disabled without
// `force`: the "disabled" outcome, nothing locked, scanned or written.
std::pair<inventoryHeartbeatWriteResult, Status> writeInventoryHeartbeat(
    const heartbeatSettings& settings, bool force, const std::string& trigger,
    const runtimelog::config::Config& cfg, const heartbeatScope& scope, cli::Writer& warn);

// Appends the heartbeat event and, when `changed`, the snapshot event to the
// inventory event file of the configuration (never to the runtime log). The
// outcome says what was written when an append fails.
std::pair<inventoryHeartbeatWriteResult, Status> writeInventorySnapshotEvents(
    const std::vector<std::string>& runtimes, int64_t max_content_bytes, const std::string& trigger,
    bool changed, const runtimelog::config::Config& cfg, const endpoint::inventory::Result& result,
    const std::string& digest, const std::string& previous);

// What the system heartbeat's scan of a home runs under: an action run
// after the scan and the launch-package resolver to use (none: the
// default). The default names packages by running this executable's
// `endpoint inventory resolve-packages` as the owner of the home (HOME set
// to it, PATH the only other variable, 30 seconds at most); a home that
// cannot be examined is an error. Replaceable.
struct inventoryScanConfinement {
  std::function<void()> release;
  endpoint::inventory::Resolver resolver;
};
Result<inventoryScanConfinement> defaultConfineInventoryScan(const std::string& home);
extern std::function<Result<inventoryScanConfinement>(const std::string&)> confineInventoryScan;

// The scheduled run's chores. Replaceable: recording live traces, and the
// cloud forwarder switch's questions (connected, an older forwarder with its
// own buffer still running) and its reconcile (a one-line message). The
// questions are the cloud connection's, the reconcile is the cloud
// forwarder's with default arguments, answering its one-line message.
extern std::function<void(const std::string&, bool)> recordHeartbeatLiveTraces;
extern std::function<bool(bool)> cloudConnected;
extern std::function<bool(bool)> legacyForwarderRunning;
extern std::function<Result<std::string>(bool)> reconcileForwarder;
void switchLegacyForwarder(bool user_mode, cli::Writer& warn);

}  // namespace wispen::cmd
