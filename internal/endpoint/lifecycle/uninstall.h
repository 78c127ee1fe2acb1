// Removing an endpoint install of one mode (collector service under every
// service manager, scheduled jobs, the system updater and forwarders, cloud
// ingest, restored runtime settings, the manifest's files, the endpoint's
// own files and, unless kept, the runtime logs), going on past failures and
// naming every item left behind; and the repair, an uninstall that keeps
// what a user would miss followed by a fresh install. The forwarders of
// other subsystems are reached through replaceable functions.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/install.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// What an uninstall keeps.
struct UninstallOptions {
  bool KeepLogs = false;            // runtime logs, ledger, access marker, history store
  bool KeepConfig = false;          // runtime settings as they are, forwarder settings
  bool KeepUpdater = false;         // the scheduled updater (system)
  bool KeepForwarders = false;      // script and Sentinel forwarders, network proxy (system)
  bool KeepEndpointConfig = false;  // config.json, forward headers, dashboard marker
  // Everything of the endpoint's own besides: the whole base folder (rules,
  // staged events, caches) and the copies of runtime settings taken before
  // the install. Meant with none of the keeps above.
  bool Purge = false;
};

// Removes the install of the mode whose configuration (or defaults) the
// log path selects. A system uninstall without elevation is refused before
// anything changes; every other failure is collected, and the error
// "endpoint uninstall left N item(s) behind:" lists them one per indented
// line. A file that is already gone is never reported.
//
// A runtime file the install changed is put back as it was only while it
// holds exactly what the install left; one the user has edited since keeps
// the edits and loses only the endpoint's telemetry settings. `report`, when
// given, receives one line per runtime file handled.
struct UninstallReport {
  std::vector<std::string> Done;  // what was restored, removed or cleaned
  std::vector<std::string> Kept;  // what stays, each with its reason
};
Status Uninstall(bool user_mode, const std::string& log_path, const UninstallOptions& keep,
                 UninstallReport* report = nullptr);

// What the command's own removals leave. -----------------------------------

// The hook handler copy the endpoint's hooks ran, once they are taken out:
// when `hooks_left` (some could not be removed) it stays, named in Kept with
// that reason; else it is removed (Done), and its folder with it when empty;
// a removal that fails is named in Kept. No handler file: nothing.
void RemoveHookHandler(bool user_mode, bool hooks_left, UninstallReport& report);
// What is still under the mode's base folder, each named in Kept with why
// it stays: one line per folder holding files (the rule store, staged hook
// events, the runtime log and cursors kept with --keep-logs, anything else
// of Wispen's), one per file directly in it. Empty folders are removed. A
// folder that cannot be listed counts as empty.
void ReportOwnStateLeft(bool user_mode, UninstallReport& report);

// The session sync cursors and pass journals of the mode (<base>/state):
// what the runtime log's readers have read into the log. They go with the
// log, so that a later install reads every session again.
std::filesystem::path SessionStateDir(bool user_mode);

// The copies of runtime settings files an install took before changing them
// ("<file>.wispen.<time>.bak", "<file>.wispen.bak") that are on disk now:
// those the manifest lists and those beside each runtime file it names.
std::vector<std::string> SettingsBackups(bool user_mode);

// The backups found before the uninstall (SettingsBackups) that are still
// there: with `purge` each is removed (Done; a failure in Kept), else each
// is named in Kept with how to remove it.
void HandleSettingsBackups(const std::vector<std::string>& backups, bool purge,
                           UninstallReport& report);

// Removes the mode's base folder with everything in it, and in user mode
// all of ~/.wispen (the hook handler's folders, the onboarding answers, the
// sign-in and the rest); one Done line per folder, or a Kept line naming
// what could not be removed.
void PurgeOwnFiles(bool user_mode, UninstallReport& report);

// ~/.wispen, where everything of a user's own lives; nullopt when no home
// is known (the endpoint folder is then relative, and nothing around it is
// taken for ours).
std::optional<std::filesystem::path> WispenHome();
// The hook handler's own folders under ~/.wispen (one per runtime family:
// "claude", "copilot", ...), whether they exist or not, in name order; none
// without WispenHome.
std::vector<std::filesystem::path> HookStateDirs();
// Unless `keep_logs`, takes out of each hook handler folder what it wrote:
// its session state ("state.json" and its lock), its diagnostic log
// ("hooks.log" and the numbered archives) and the session logs ("logs/"),
// since they describe the runtime log the uninstall removed; a folder left
// empty goes too. One Done line per folder, a Kept line per failure. With
// `keep_logs` nothing is touched (ReportHomeStateLeft names them).
void RemoveHookState(bool keep_logs, UninstallReport& report);
// What is still in ~/.wispen besides the endpoint folder (ReportOwnStateLeft
// names that), each entry in Kept with why it stays and that --purge
// removes it; folders left empty or holding only lock files are removed,
// and ~/.wispen itself when nothing is left in it.
void ReportHomeStateLeft(bool keep_logs, UninstallReport& report);

// The files of a runtime log: the log, its ".lock", then every other
// "<log>.*" in name order (the numbered archives and other companions).
std::vector<std::string> runtimeLogFiles(const std::string& log_path);

// Reinstalls in place: keeps the endpoint configuration and forward headers
// (put back byte for byte when the reinstall fails), the logs, the runtime
// settings and the forwarders; an unusable collector fails before anything
// changes. Stored Splunk and Falcon HEC destinations are carried into the
// reinstall unless the options set their own.
Result<EndpointInstallResult> Repair(const EndpointInstallOptions& options);

// Installs or removes the system updater as the system configuration's
// auto-update mode asks; only for a system package install.
Status reconcileUpdaterFromConfig();

// Replaceable steps. ---------------------------------------------------------

// Unloads the system updater and removes its units; errors ignored.
void defaultRemoveUpdater();
extern std::function<void()> removeUpdater;
// Writes the system updater's units for the program and loads it.
Status defaultInstallUpdater(const std::string& program);
extern std::function<Status(const std::string&)> installUpdater;
// How this program was installed: "system_pkg", "homebrew" or "other".
std::string defaultDetectInstallKind();
extern std::function<std::string()> detectInstallKind;
// The script forwarders' removal (keep: their settings stay).
extern std::function<Status(bool)> removeScriptForwarders;
// The Sentinel forwarder's Remove (keep: its folder stays); nothing to do
// when it was never installed.
Status defaultRemoveSentinel(bool keep);
extern std::function<Status(bool)> removeSentinel;
// The network proxy's disable; "not enabled" is nothing to do.
extern std::function<Status()> disableNetd;
// Cloud ingest disconnect (user mode, log path, keep, package upgrade): the
// cloud connection's Disconnect, only stopping the forwarder for a package
// upgrade.
Status defaultDisconnectManagedIngest(bool user_mode, const std::string& log_path, bool keep,
                                      bool package_upgrade);
extern std::function<Status(bool, const std::string&, bool, bool)> disconnectManagedIngest;
// Removes the forwarding ledgers of a log (the cloud connection's
// RemoveForwardLedger).
Status defaultRemoveForwardLedger(const std::string& log_path);
extern std::function<Status(const std::string&)> removeForwardLedger;
// The lifecycle install the repair runs.
extern std::function<Result<EndpointInstallResult>(const EndpointInstallOptions&)> repairInstall;

}  // namespace wispen::endpoint::lifecycle
