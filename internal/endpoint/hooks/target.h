// One hook target as the hook commands see it: its installer, uninstaller
// and status record, and what the commands print beyond the rows every
// target shares. Each runtime's install folder defines its target through
// the adapters here, as its row of the target table (target_row.h);
// internal/endpoint/hooks/targets/ chooses the target of a runtime. Part of internal/endpoint/hooks; names no runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

// What a target's installer reports that the install command prints.
struct TargetInstallRecord {
  // The runtime file the result line names.
  std::string Path;
  std::string Message;
  // A settings file the installer updated beside the hooks file.
  std::string SettingsPath;
  // The hooks are in place but turned off, or another file wins over them.
  bool Disabled = false;
  std::string ShadowedBy;
  // Plug-in runtimes: the copy in the default folder, copies not loaded.
  std::string DefaultPluginPath;
  std::vector<std::string> IgnoredPluginPaths;
  // Advice on the runtime's own configuration.
  std::vector<std::string> ConfigAdvice;
  // A runtime whose hooks need a bridge it loads: whether a path mount
  // already loads it, the patch file otherwise, and the bridge report's
  // summary, profiles without the bridge and the install command for the
  // first of them.
  bool PathMounted = false;
  std::string PatchPath;
  bool HasBridge = false;
  std::string BridgeSummary;
  std::vector<std::string> ProfilesWithoutBridge;
  std::string BridgeInstallCommand;
};

// Lines an install prints after its result line: on the output and as
// notes. Each is written with a final newline added when it has none.
struct InstallReport {
  std::vector<std::string> out;
  std::vector<std::string> notes;
};

// A target's operations. The three first are always set; a null printer
// means the shared form.
struct TargetOps {
  Result<TargetInstallRecord> (*install)(const Level&, const std::string&, bool) = nullptr;
  // The message of the status record the uninstaller reports.
  Result<std::string> (*uninstall)(const Level&, const std::string&, bool) = nullptr;
  // The status record as JSON, with the target's own keys.
  std::string (*status)(const Level&, const std::string&, bool) = nullptr;
  // The status record's "installed" from the same facts, without writing
  // the record as JSON; null: read from `status`.
  bool (*installed)(const Level&, const std::string&, bool) = nullptr;
  // The lines after the result line (`project`: the level is "project").
  void (*report)(const TargetInstallRecord&, bool project, InstallReport&) = nullptr;
  // The status line after "installed=<bool>"; null: " path=<path>".
  std::string (*status_fields)(const json::Value& record, const std::string& path) = nullptr;
  // Lines after the status message, each ending in a newline; null: none.
  std::string (*status_extra)(const json::Value& record) = nullptr;
  // The row's status word when it is not "configured" / "not_installed";
  // empty: that one.
  std::string (*status_word)(const json::Value& record, bool installed) = nullptr;
};

// A boolean or text member of a status record; false and "" when absent.
bool RecordFlag(const json::Value& record, std::string_view key);
std::string RecordText(const json::Value& record, std::string_view key);

// The status line and word of a target whose record says needs_reinstall.
std::string NeedsReinstallFields(const json::Value& record, const std::string& path);
std::string NeedsReinstallWord(const json::Value& record, bool installed);

TargetInstallRecord RecordOf(const HookFileStatus& s);
TargetInstallRecord RecordOf(const PluginStatus& s);

// The operations of a target whose installer, uninstaller and status report
// a HookFileStatus (the record's path member is the descriptor's
// hook_status_path_key) or a PluginStatus.
template <runtimes::catalog::Runtime R, auto Install, auto Uninstall, auto StatusOf>
constexpr TargetOps HookFileTarget() {
  TargetOps ops;
  ops.install = [](const Level& l, const std::string& log,
                   bool user) -> Result<TargetInstallRecord> {
    auto s = Install(l, log, user);
    if (!s) return s.error();
    return RecordOf(*s);
  };
  ops.uninstall = [](const Level& l, const std::string& log, bool user) -> Result<std::string> {
    auto s = Uninstall(l, log, user);
    if (!s) return s.error();
    return s->message;
  };
  ops.status = [](const Level& l, const std::string& log, bool user) {
    return EncodeHookFileStatus(StatusOf(l, log, user),
                                runtimes::catalog::Describe(R).hook_status_path_key);
  };
  ops.installed = [](const Level& l, const std::string& log, bool user) {
    return StatusOf(l, log, user).installed;
  };
  return ops;
}

template <auto Install, auto Uninstall, auto StatusOf>
constexpr TargetOps PluginTarget() {
  TargetOps ops;
  ops.install = [](const Level& l, const std::string& log,
                   bool user) -> Result<TargetInstallRecord> {
    auto s = Install(l, log, user);
    if (!s) return s.error();
    return RecordOf(*s);
  };
  ops.uninstall = [](const Level& l, const std::string& log, bool user) -> Result<std::string> {
    auto s = Uninstall(l, log, user);
    if (!s) return s.error();
    return s->message;
  };
  ops.status = [](const Level& l, const std::string& log, bool user) {
    return EncodePluginStatus(StatusOf(l, log, user));
  };
  ops.installed = [](const Level& l, const std::string& log, bool user) {
    return StatusOf(l, log, user).installed;
  };
  return ops;
}

// The operations of a target whose installer, uninstaller and status all
// report its own status record (a Message among its members): `Record`
// gives the install record of the installer's, `Encode` writes the status's
// as JSON.
template <auto Install, auto Uninstall, auto StatusOf, auto Encode, auto Record>
constexpr TargetOps OwnStatusTarget() {
  TargetOps ops;
  ops.install = [](const Level& l, const std::string& log,
                   bool user) -> Result<TargetInstallRecord> {
    auto s = Install(l, log, user);
    if (!s) return s.error();
    return Record(*s);
  };
  ops.uninstall = [](const Level& l, const std::string& log, bool user) -> Result<std::string> {
    auto s = Uninstall(l, log, user);
    if (!s) return s.error();
    return s->Message;
  };
  ops.status = [](const Level& l, const std::string& log, bool user) {
    return Encode(StatusOf(l, log, user));
  };
  ops.installed = [](const Level& l, const std::string& log, bool user) {
    return StatusOf(l, log, user).Installed;
  };
  return ops;
}

}  // namespace wispen::endpoint::hooks
