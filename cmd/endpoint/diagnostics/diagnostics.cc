#include "cmd/endpoint/diagnostics/diagnostics.h"

#include <fmt/chrono.h>

#include <chrono>
#include <memory>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/version.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/inventory/records.h"
#include "internal/endpoint/inventory/state.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/reconcile.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::cmd {

namespace inv = endpoint::inventory;
namespace mo = morvellanobserve;

namespace {

std::string RFC3339Seconds(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// The build's edition label, empty for the community build.
std::string Edition() {
  std::string label = kBuildEdition;
  return label == "community" ? "" : label;
}

mo::Event InventoryEvent(std::string action, std::string message, json::Value raw) {
  mo::HarnessInfo harness;
  harness.name = "endpoint";
  mo::Event e = mo::NewEvent(std::move(action), "inventory", "info", std::move(harness),
                             kBuildVersion, std::move(message), "", std::nullopt, "");
  e.raw = {{"inventory", std::move(raw)}};
  return e;
}

Status AppendInventoryEvent(const runtimelog::config::Config& cfg, mo::Event event) {
  runtimelog::writer::Options options;
  options.path = inv::LogPath(cfg.log_path, cfg.user_mode).string();
  options.user_mode = cfg.user_mode;
  auto written = runtimelog::writer::AppendEvent(options, std::move(event));
  if (!written) return written.error();
  return {};
}

// The confinement of the system heartbeat's scan to the console user's
// home: links out of it and files that user does not own read as missing,
// so a job running as root never reads (nor hashes, nor copies into the
// inventory log) what the user could not read.
Result<std::shared_ptr<sessionfs::Confinement>> ConfineToUser(const heartbeatScope& scope) {
  if (scope.UID < 0) return errors::Errorf("the account of {} is unknown", scope.Home);
  return sessionfs::Confine(scope.Home, scope.UID);
}

}  // namespace

std::string encodeHeartbeatResult(const inventoryHeartbeatWriteResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("written");
  w.Bool(r.Written);
  w.Key("snapshot_written");
  w.Bool(r.SnapshotWritten);
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("skipped_reason", r.SkippedReason);
  text("snapshot_digest", r.SnapshotDigest);
  text("previous_snapshot_digest", r.PreviousDigest);
  w.EndObject();
  return w.Take();
}

Result<runtimelog::config::Config> loadInventoryHeartbeatConfig(bool user_mode,
                                                              const std::string& log_path,
                                                              const std::string& config_path) {
  if (config_path.empty()) return loadConfigForMode(user_mode, log_path);
  auto bytes = sys::ReadFile(config_path);
  if (!bytes) return bytes.error();
  runtimelog::config::Config cfg;
  if (Status st = json::Unmarshal(*bytes, cfg); !st) {
    return errors::Wrap(st.error(), "decode endpoint config {}", config_path);
  }
  runtimelog::config::NormalizeDestinations(cfg);
  if (Status st = runtimelog::config::ValidateDestinations(cfg.destinations); !st) return st.error();
  if (!log_path.empty()) cfg.log_path = log_path;
  if (cfg.log_path.empty()) cfg.log_path = runtimelog::writer::DefaultPath(cfg.user_mode).string();
  return cfg;
}

bool isInventoriableUser(const std::string& user, const std::string& home) {
  std::string_view name = sys::TrimSpace(user), dir = sys::TrimSpace(home);
  if (dir.empty() || name == "root" || name == "loginwindow" || name.starts_with("_")) {
    return false;
  }
  return dir != "/" && dir != "/var/root" && dir != "/var/empty" && dir != "/nonexistent";
}

heartbeatScope systemHeartbeatScope(cli::Writer& warn) {
  heartbeatScope scope;
  scope.NoConsoleUser = true;
  auto user = consoleuser::activeConsoleUser();
  if (!user) {
    warn.Print("warning: could not resolve the console user for inventory: {}\n",
               user.error().Message());
    return scope;
  }
  if (!user->Found || !isInventoriableUser(user->Username, user->HomeDir)) return scope;
  scope.Home = std::string(sys::TrimSpace(user->HomeDir));
  scope.NoConsoleUser = false;
  if (auto account = consoleuser::lookupAccount(sys::TrimSpace(user->Username))) {
    scope.UID = account->uid;
  }
  return scope;
}

heartbeatSettings heartbeatSettingsOf(const runtimelog::config::Config& cfg) {
  heartbeatSettings s;
  if (!cfg.inventory) return s;
  const auto& inv = *cfg.inventory;
  s.Enabled = inv.enabled.value_or(true);
  s.Runtimes = inv.runtimes;
  s.IncludeContents = inv.include_contents.value_or(false);
  if (inv.max_content_bytes > 0) s.MaxContentBytes = inv.max_content_bytes;
  return s;
}

std::pair<inventoryHeartbeatWriteResult, Status> writeInventorySnapshotEvents(
    const std::vector<std::string>& runtimes, int64_t max_content_bytes, const std::string& trigger,
    bool changed, const runtimelog::config::Config& cfg, const inv::Result& result,
    const std::string& digest, const std::string& previous) {
  inventoryHeartbeatWriteResult out;
  out.SnapshotDigest = digest;
  out.PreviousDigest = previous;
  mo::Event heartbeat =
      InventoryEvent("inventory.heartbeat", "Agent configuration inventory heartbeat observed",
                     inv::HeartbeatRaw(result, runtimes, trigger, digest, previous, Edition()));
  if (Status st = AppendInventoryEvent(cfg, std::move(heartbeat)); !st) return {out, st};
  out.Written = true;
  if (changed) {
    mo::Event snapshot = InventoryEvent(
        "inventory.snapshot", "Agent configuration inventory snapshot observed",
        inv::SnapshotRaw(max_content_bytes, result, runtimes, trigger, digest, previous));
    if (Status st = AppendInventoryEvent(cfg, std::move(snapshot)); !st) return {out, st};
    out.SnapshotWritten = true;
  }
  return {out, Status{}};
}

std::pair<inventoryHeartbeatWriteResult, Status> writeInventoryHeartbeat(
    const heartbeatSettings& settings, bool force, const std::string& trigger,
    const runtimelog::config::Config& cfg, const heartbeatScope& scope, cli::Writer& warn) {
  if (!settings.Enabled && !force) {
    inventoryHeartbeatWriteResult disabled;
    disabled.SkippedReason = "disabled";
    return {disabled, Status{}};
  }
  const auto now = sys::Now();
  auto locked = inv::LockState(inv::StatePathForLog(cfg.log_path, cfg.user_mode));
  if (!locked) return {{}, locked.error()};
  inv::LockedState& held = locked->first;
  const inv::State& state = locked->second;

  bool scan = !scope.NoConsoleUser;
  inventoryScanConfinement confinement;
  // Only a system heartbeat scans another account's home.
  if (scan && !cfg.user_mode) {
    auto confined = confineInventoryScan(scope.Home);
    if (!confined) {
      warn.Print("warning: inventory scan skipped: {}\n", confined.error().Message());
      scan = false;
    } else {
      confinement = std::move(*confined);
    }
  }
  // System mode: the console user's home, read only as that user may.
  std::shared_ptr<sessionfs::Confinement> user_reads;
  if (scan && !cfg.user_mode) {
    auto confined = ConfineToUser(scope);
    if (!confined) {
      warn.Print("warning: inventory scan skipped: {}\n", confined.error().Message());
      if (confinement.release) confinement.release();
      scan = false;
    } else {
      user_reads = std::move(*confined);
    }
  }

  inv::Result result;
  std::string digest, previous;
  bool changed = false;
  inv::State next = state;
  if (scan) {
    inv::ScanOptions options;
    options.Home = scope.Home;
    options.NoWorkingDir = true;
    options.Runtimes = settings.Runtimes;
    options.Now = [now] { return now; };
    options.IncludeContents = settings.IncludeContents;
    options.MaxContentBytes = settings.MaxContentBytes;
    options.Resolver = confinement.resolver;
    result = inv::Scan(options);
    if (user_reads) user_reads->Release();
    if (confinement.release) confinement.release();
    digest = inv::SnapshotDigest(result);
    const std::string key = result.UserScope.HomeHash;
    previous = state.DigestFor(key);
    changed = digest != previous;
    next = state.WithDigest(key, digest);
  } else {
    result.GeneratedAt = RFC3339Seconds(now);
    result.UserScope.Mode = "no_console_user";
    digest = previous = state.LastSnapshotDigest;
  }

  auto [outcome, st] = writeInventorySnapshotEvents(
      settings.Runtimes, settings.MaxContentBytes, trigger, changed, cfg, result, digest, previous);
  if (!st) return {outcome, st};
  next.LastEmittedAt = RFC3339Seconds(now);
  if (Status saved = held.Save(next); !saved) {
    inventoryHeartbeatWriteResult failed;
    failed.SnapshotDigest = digest;
    failed.PreviousDigest = previous;
    return {failed, saved};
  }
  return {outcome, Status{}};
}

void switchLegacyForwarder(bool user_mode, cli::Writer& warn) {
  if (!cloudConnected(user_mode) || !legacyForwarderRunning(user_mode)) return;
  auto got = reconcileForwarder(user_mode);
  if (!got) {
    warn.Print("warning: could not switch the Wispen Cloud forwarder over: {}\n",
               got.error().Message());
  } else if (!got->empty()) {
    warn.Print("{}\n", *got);
  }
}

Status runEndpointInventoryHeartbeat(cli::Command& c, const std::vector<std::string>&) {
  const bool json = c.LookupFlag("json")->Bool();
  if (c.LookupFlag("trigger")->String() == "hook") {
    // Hook commands written by older versions still call the heartbeat so.
    inventoryHeartbeatWriteResult retired;
    retired.SkippedReason = "hook_trigger_retired";
    if (json) c.OutOrStdout().Print("{}\n", encodeHeartbeatResult(retired));
    return {};
  }
  const bool user_mode = c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
  auto cfg = loadInventoryHeartbeatConfig(user_mode, c.LookupFlag("log-path")->String(),
                                          c.LookupFlag("config")->String());
  if (!cfg) return cfg.error();
  const heartbeatSettings settings = heartbeatSettingsOf(*cfg);
  const bool scheduled = c.LookupFlag("scheduled")->Bool();
  const std::string trigger = scheduled ? "scheduled" : "manual";
  heartbeatScope scope;
  if (!cfg->user_mode) scope = systemHeartbeatScope(c.ErrOrStderr());
  auto [outcome, st] = writeInventoryHeartbeat(settings, c.LookupFlag("force")->Bool(), trigger,
                                               *cfg, scope, c.ErrOrStderr());
  if (scheduled) {
    recordHeartbeatLiveTraces(cfg->log_path, cfg->user_mode);
    switchLegacyForwarder(cfg->user_mode, c.ErrOrStderr());
  }
  if (json) c.OutOrStdout().Print("{}\n", encodeHeartbeatResult(outcome));
  return st;
}

std::function<Result<inventoryScanConfinement>(const std::string&)> confineInventoryScan =
    defaultConfineInventoryScan;
std::function<void(const std::string&, bool)> recordHeartbeatLiveTraces =
    sessionsweep::RecordLiveTraces;
std::function<bool(bool)> cloudConnected = [](bool user_mode) {
  return wispen::morvellan::Connected(user_mode);
};
std::function<bool(bool)> legacyForwarderRunning = [](bool user_mode) {
  return endpoint::morvellan::LegacyForwarderRunning(user_mode);
};
std::function<Result<std::string>(bool)> reconcileForwarder =
    [](bool user_mode) -> Result<std::string> {
  // Default arguments: the configured log path, the default forwarder, no
  // forced restart, starting and stopping allowed.
  auto [r, st] = endpoint::morvellan::ReconcileForwarder(user_mode, "", nullptr, false, false);
  if (!st) return st.error();
  return endpoint::morvellan::Message(r);
};

}  // namespace wispen::cmd
