#include "internal/endpoint/lifecycle/uninstall.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/lifecycle/manifest.h"
#include "internal/endpoint/lifecycle/runtimefiles.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;

// Replaceable steps. ---------------------------------------------------------

void defaultRemoveUpdater() {
  service::UpdaterManager updater;
  (void)updater.Unload();
  updater.RemoveUnits();
}
std::function<void()> removeUpdater = defaultRemoveUpdater;

Status defaultInstallUpdater(const std::string& program) {
  service::UpdaterManager updater;
  if (auto written = updater.WriteUnit(program); !written) return written.error();
  return updater.Load();
}
std::function<Status(const std::string&)> installUpdater = defaultInstallUpdater;

std::string defaultDetectInstallKind() { return selfupdate::DetectInstall().Kind; }
std::function<std::string()> detectInstallKind = defaultDetectInstallKind;

std::function<Status(bool)> removeScriptForwarders = [](bool keep) {
  return service::RemoveScriptForwarders(keep);
};

Status defaultRemoveSentinel(bool keep) { return sentinel::Remove(keep); }
std::function<Status(bool)> removeSentinel = defaultRemoveSentinel;

std::function<Status()> disableNetd = [] { return netd::Disable(); };

Status defaultDisconnectManagedIngest(bool user_mode, const std::string& log_path, bool keep,
                                      bool package_upgrade) {
  return morvellan::Disconnect(user_mode, log_path, nullptr, keep, package_upgrade);
}
std::function<Status(bool, const std::string&, bool, bool)> disconnectManagedIngest =
    defaultDisconnectManagedIngest;

Status defaultRemoveForwardLedger(const std::string& log_path) {
  return morvellan::RemoveForwardLedger(log_path);
}
std::function<Status(const std::string&)> removeForwardLedger = defaultRemoveForwardLedger;

std::function<Result<EndpointInstallResult>(const EndpointInstallOptions&)> repairInstall =
    [](const EndpointInstallOptions& o) { return Install(o); };

// Uninstall. -----------------------------------------------------------------

namespace {

// Collects what an uninstall could not remove; a missing file never counts.
class LeftBehind {
 public:
  void Failed(const std::string& label, const Status& st) {
    if (st || errors::Is(st.error(), sys::ErrNotExist)) return;
    items_.push_back(label + ": " + st.error().Message());
  }
  // Removes a file or an empty folder.
  void Remove(const std::string& path, const std::string& label) {
    if (path.empty()) return;
    if (::remove(path.c_str()) == 0 || errno == ENOENT) return;
    items_.push_back(label + ": " + std::strerror(errno));
  }
  void Remove(const std::string& path) { Remove(path, "remove " + path); }
  void Add(const std::string& item) { items_.push_back(item); }

  Status Report() const {
    if (items_.empty()) return {};
    std::string joined;
    for (const std::string& item : items_) {
      if (!joined.empty()) joined += "\n  ";
      joined += item;
    }
    return errors::Errorf("endpoint uninstall left {} item(s) behind:\n  {}", items_.size(),
                          joined);
  }

 private:
  std::vector<std::string> items_;
};

// The content of a settings file before the install, from the newest of
// the install's backups of it.
std::optional<std::string> BackedUpContent(const std::string& path,
                                           const std::vector<std::string>& backups) {
  std::optional<std::string> out;
  for (const std::string& b : backups) {
    size_t cut = b.rfind(".wispen.bak");
    if (cut == std::string::npos) cut = b.rfind(".wispen.");
    if (cut == std::string::npos || b.substr(0, cut) != path) continue;
    if (auto bytes = sys::ReadFile(b)) out = std::move(*bytes);
  }
  return out;
}

// Takes the endpoint's telemetry settings out of one runtime settings file
// in place; answers whether the file changed.
Result<bool> UnconfigureRuntimeFile(const std::string& path,
                                    const std::optional<std::string>& before) {
  const auto was = before ? std::optional<std::string_view>(*before) : std::nullopt;
  if (auto cleaned = harness::UnconfigureByPath(path, was)) return std::move(*cleaned);
  return errors::New("its telemetry settings can only be taken out by hand");
}

// Step 9: the runtime settings and hook files, keeping the user's edits.
void PutBackRuntimeSettings(const Manifest& manifest, LeftBehind& left, UninstallReport& report) {
  std::vector<std::string> failed;
  std::vector<RuntimeFileAction> actions = putBackRuntimeFiles(manifest.RuntimeFiles, failed);
  for (const std::string& f : failed) left.Add(f);
  std::map<std::string, const RuntimeFileAction*> by_path;
  for (const RuntimeFileAction& a : actions) {
    by_path[a.Path] = &a;
    switch (a.What) {
      case RuntimeFileAction::Kind::kRestored:
        report.Done.push_back("Restored " + a.Path + " as it was before the install.");
        break;
      case RuntimeFileAction::Kind::kRemoved:
        report.Done.push_back("Removed " + a.Path + " (the install created it).");
        break;
      case RuntimeFileAction::Kind::kEdited:
        report.Done.push_back("Kept " + a.Path +
                              " with your later changes; only Wispen's entries are taken out.");
        break;
      case RuntimeFileAction::Kind::kGone:
        break;
    }
  }
  // The endpoint's telemetry settings in files that were edited since, or
  // that an older install recorded without their content.
  for (const std::string& path : manifest.HarnessConfigs) {
    auto it = by_path.find(path);
    if (it != by_path.end() && it->second->What != RuntimeFileAction::Kind::kEdited) continue;
    std::optional<std::string> before;
    if (it != by_path.end() && it->second->HasBefore) {
      before = it->second->Before;
    } else if (it == by_path.end() || !it->second->HasBefore) {
      before = BackedUpContent(path, manifest.Backups);
    }
    auto cleaned = UnconfigureRuntimeFile(path, before);
    if (!cleaned) {
      if (errors::Is(cleaned.error(), sys::ErrNotExist)) continue;
      report.Kept.push_back(path + ": Wispen's telemetry settings are still in it (" +
                            cleaned.error().Message() + ").");
    } else if (*cleaned && it == by_path.end()) {
      report.Done.push_back("Took Wispen's telemetry settings out of " + path + ".");
    }
  }
}

}  // namespace

std::vector<std::string> runtimeLogFiles(const std::string& log_path) {
  if (log_path.empty()) return {};
  std::vector<std::string> out = {log_path, log_path + ".lock"};
  const fs::path log(log_path);
  const std::string prefix = log.filename().string() + ".";
  std::vector<std::string> companions;
  std::error_code ec;
  for (fs::directory_iterator it(log.parent_path().empty() ? fs::path(".") : log.parent_path(), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name != prefix + "lock") {
      companions.push_back((log.parent_path() / name).string());
    }
  }
  std::sort(companions.begin(), companions.end());
  out.insert(out.end(), companions.begin(), companions.end());
  return out;
}

Status Uninstall(bool requested_user_mode, const std::string& log_path,
                 const UninstallOptions& keep, UninstallReport* report) {
  UninstallReport ignored;
  UninstallReport& said = report != nullptr ? *report : ignored;
  // 1-2.
  const runtimelog::config::Config cfg = loadOrDefault(requested_user_mode, log_path);
  const bool user = cfg.user_mode;
  if (!user && !systemPrivileges()) {
    return Error(
        "removing a system endpoint needs elevated privileges; run this as root (for example "
        "with sudo), or pass --user to remove a user-mode install");
  }
  LeftBehind left;

  // 3: a kind this host does not offer has nothing to unload.
  for (std::string_view kind :
       {service::kKindLaunchd, service::kKindSystemd, service::kKindNone, service::kKindWindows}) {
    service::Manager m{user, std::string(kind)};
    left.Failed(fmt::format("unload {} service", kind), m.Unload());
  }

  // 4-6.
  if (!user && !keep.KeepUpdater) removeUpdater();
  removeInventoryJob(user);
  removeSessionSyncJob(user);
  if (!user && !keep.KeepForwarders) {
    left.Failed("remove package forwarders", removeScriptForwarders(keep.KeepConfig));
    left.Failed("remove the Sentinel forwarder", removeSentinel(keep.KeepConfig));
    Status netd_off = disableNetd();
    if (!netd_off && !errors::Is(netd_off.error(), netd::ErrNotEnabled)) {
      left.Failed("disable wispen-netd", netd_off);
    }
  }

  // 7.
  if (!keep.KeepEndpointConfig) {
    const bool package_upgrade =
        keep.KeepConfig && !user && sys::GetenvOr("WISPEN_PACKAGE_UPGRADE") == "1";
    left.Failed("disconnect managed ingest",
                disconnectManagedIngest(user, cfg.log_path, keep.KeepConfig, package_upgrade));
  }

  // 8-11.
  auto read = ReadManifest(user);
  const Manifest manifest = read ? *read : Manifest{};
  if (!keep.KeepConfig) {
    PutBackRuntimeSettings(manifest, left, said);
    std::error_code ec;
    fs::remove_all(originalsDir(user), ec);
  }
  const std::string config_path = runtimelog::config::ConfigPath(user).string();
  const std::string headers_path = runtimelog::config::OTLPForwardSecretsPath(user).string();
  for (const std::string& path : manifest.Files) {
    if (keep.KeepEndpointConfig && (path == config_path || path == headers_path)) continue;
    left.Remove(path);
  }
  if (manifest.Files.empty()) {
    service::Manager m{user, ""};
    if (auto unit = m.UnitPath()) left.Remove(*unit);
    left.Remove(cfg.collector.config_path);
    if (!keep.KeepEndpointConfig) left.Remove(config_path, "remove endpoint config");
  }

  // 12.
  if (!keep.KeepEndpointConfig) {
    left.Remove(headers_path, "remove the OTLP forward headers");
    left.Remove(runtimelog::config::DashboardMarkerPath(config_path).string(),
                "remove the dashboard switch marker");
  }

  // 13.
  if (!keep.KeepLogs) {
    for (const std::string& path : runtimeLogFiles(cfg.log_path)) left.Remove(path);
    left.Failed("remove the forwarding ledger", removeForwardLedger(cfg.log_path));
    if (!user) {
      left.Remove(morvellanobserve::LogAccessMarkerPath(cfg.log_path).string(),
                  "remove the log access marker");
    } else {
      const std::string history = runtimelog::config::HistoryStorePath().string();
      for (const char* suffix : {"", "-wal", "-shm", ".lock"}) left.Remove(history + suffix);
    }
  }

  // The cursors of the sessions the log held go with it: kept, they would
  // make a later install read only what came after them.
  if (!keep.KeepLogs) {
    const fs::path state = SessionStateDir(user);
    std::error_code ec;
    const bool had = fs::exists(fs::symlink_status(state, ec));
    fs::remove_all(state, ec);
    if (ec) {
      left.Add("remove the session sync cursors " + state.string() + ": " + ec.message());
    } else if (had) {
      said.Done.push_back("Removed the session sync cursors in " + state.string() +
                          ": they describe the log this removed, so a later install reads "
                          "every session again.");
    }
  }

  // 14-15.
  left.Remove(manifestPath(user).string(), "remove install manifest");
  return left.Report();
}

fs::path SessionStateDir(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "state"; }

std::vector<std::string> SettingsBackups(bool user_mode) {
  auto read = ReadManifest(user_mode);
  if (!read) return {};
  std::vector<std::string> out;
  std::error_code ec;
  auto add = [&](const std::string& path) {
    if (fs::is_regular_file(fs::symlink_status(path, ec))) out.push_back(path);
  };
  for (const std::string& b : read->Backups) add(b);
  // Earlier installs' copies beside the same files.
  std::vector<std::string> files = read->HarnessConfigs;
  for (const RuntimeFile& f : read->RuntimeFiles) files.push_back(f.Path);
  for (const std::string& b : read->Backups) {
    size_t cut = b.rfind(".wispen.");
    if (cut != std::string::npos) files.push_back(b.substr(0, cut));
  }
  for (const std::string& file : files) {
    const fs::path p(file);
    const std::string prefix = p.filename().string() + ".wispen.";
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".bak")) add(it->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void HandleSettingsBackups(const std::vector<std::string>& backups, bool purge,
                           UninstallReport& report) {
  for (const std::string& b : backups) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(b, ec))) continue;
    if (!purge) {
      report.Kept.push_back(b +
                            ": the copy of your settings taken before the install; "
                            "`wispen endpoint uninstall --purge` removes it");
    } else if (fs::remove(b, ec)) {
      report.Done.push_back("Removed " + b + ", the copy of your settings taken before the install.");
    } else {
      report.Kept.push_back(b + ": " + ec.message());
    }
  }
}

void PurgeOwnFiles(bool user_mode, UninstallReport& report) {
  const fs::path base = runtimelog::config::BaseDir(user_mode);
  // In user mode everything of ours is in ~/.wispen: the endpoint folder,
  // the hook handler's folders, the first-run answers, the sign-in.
  const std::optional<fs::path> home = user_mode ? WispenHome() : std::nullopt;
  const fs::path top = home ? *home : base;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(top, ec))) return;
  fs::remove_all(top, ec);
  if (ec) {
    report.Kept.push_back(top.string() + ": " + ec.message());
    return;
  }
  report.Done.push_back("Removed " + top.string() + " and everything in it.");
}

// Repair. --------------------------------------------------------------------

Status reconcileUpdaterFromConfig() {
  if (detectInstallKind() != "system_pkg") return {};
  auto configured = autoUpdateModeFromConfigFile(runtimelog::config::SystemConfigPath());
  const selfupdate::Mode mode = selfupdate::ResolveMode(configured ? *configured : "");
  if (mode == selfupdate::kModeOff) {
    removeUpdater();
    return {};
  }
  return installUpdater(selfupdate::SystemWispenPath().string());
}

Result<EndpointInstallResult> Repair(const EndpointInstallOptions& given) {
  const bool user = given.UserMode;
  const std::string config_path = runtimelog::config::ConfigPath(user).string();
  const std::string headers_path = runtimelog::config::OTLPForwardSecretsPath(user).string();

  // 1-2.
  const fileSnapshot config_before = snapshotFile(config_path);
  const fileSnapshot headers_before = snapshotFile(headers_path);
  std::string auto_update;
  if (!user) {
    if (auto mode = autoUpdateModeFromConfigFile(config_path)) auto_update = *mode;
  }

  // A plain reinstall keeps only the flags' Splunk and Falcon destinations;
  // a repair has no such flags to give again, so it carries the stored ones
  // (and their tokens) unless its options name their own.
  EndpointInstallOptions options = given;
  auto stored = runtimelog::config::Load(user);
  if (stored && stored->destinations) {
    if (!options.SplunkHEC && stored->destinations->splunk_hec) {
      options.SplunkHEC = stored->destinations->splunk_hec;
    }
    if (!options.FalconHEC && stored->destinations->falcon_hec) {
      options.FalconHEC = stored->destinations->falcon_hec;
    }
  }
  // The collector's ports the install was given stay too: the runtimes were
  // pointed at them. The recorded health port stays unless a repair moves
  // the OTLP ports, when it is derived from the new ones again.
  if (stored) {
    if (options.GRPCPort == 0) options.GRPCPort = stored->collector.grpc_port;
    if (options.HTTPPort == 0) options.HTTPPort = stored->collector.http_port;
    if (options.HealthPort == 0 && given.GRPCPort == 0 && given.HTTPPort == 0) {
      options.HealthPort = stored->collector.health_port;
    }
  }

  // 3: nothing changes when the collector cannot be used.
  if (auto program = usableCollectorBinary(buildConfig(options)); !program) {
    return program.error();
  }

  // 4-6.
  UninstallOptions keep_all;
  keep_all.KeepLogs = keep_all.KeepConfig = keep_all.KeepUpdater = keep_all.KeepForwarders =
      keep_all.KeepEndpointConfig = true;
  (void)Uninstall(user, options.LogPath, keep_all);
  auto installed = repairInstall(options);
  if (!installed) {
    (void)restoreFile(config_path, config_before);
    (void)restoreFile(headers_path, headers_before);
    return installed.error();
  }

  // 7.
  if (!user) {
    if (!auto_update.empty()) {
      json::Value record = json::Value::Object();
      record.Set("mode", json::Value::String(auto_update));
      if (Status st = setConfigFileKey(false, config_path, "auto_update", record); !st) {
        return st.error();
      }
    }
    if (Status st = reconcileUpdaterFromConfig(); !st) return st.error();
  }
  return installed;
}

}  // namespace wispen::endpoint::lifecycle
