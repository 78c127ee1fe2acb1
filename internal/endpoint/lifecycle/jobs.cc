#include "internal/endpoint/lifecycle/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "internal/brewpath/brewpath.h"
#include "runtimes/catalog/catalog.h"
#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;

namespace {

// Variables of no one runtime that the jobs carry: where configuration and
// data folders live, and the analytics switches.
constexpr std::array<std::string_view, 1> kPathVariables = {"XDG_CONFIG_HOME"};
constexpr std::array<std::string_view, 2> kAnalyticsSwitches = {"WISPEN_TELEMETRY",
                                                                "DO_NOT_TRACK"};
constexpr std::array<std::string_view, 3> kSessionSyncPathVariables = {
    "XDG_DATA_HOME", "FLATPAK_XDG_DATA_HOME", "XDG_STATE_HOME"};

namespace catalog = runtimes::catalog;

// The first line of a descriptor's name list.
std::string_view FirstName(std::string_view list) { return list.substr(0, list.find('\n')); }

std::optional<std::string> Env(std::string_view name) { return JobEnvValue(name); }

void AddPathVariable(std::map<std::string, std::string>& env, std::string_view name) {
  if (auto value = Env(name)) env[std::string(name)] = inventoryJobPathValue(*value);
}

void AddPathVariables(std::map<std::string, std::string>& env,
                      std::span<const std::string_view> names) {
  for (auto name : names) AddPathVariable(env, name);
}

void AddPlainVariables(std::map<std::string, std::string>& env,
                       std::span<const std::string_view> names) {
  for (auto name : names) {
    if (auto value = Env(name)) env[std::string(name)] = *value;
  }
}

// The variables of a descriptor's job lists (catalog.h says which rule each
// list follows); `sync` selects the session sync job's own lists.
void AddRuntimeListVariables(std::map<std::string, std::string>& env,
                             const catalog::Descriptor& d, bool sync) {
  auto each = [](std::string_view list, auto f) { catalog::ForEachName(list, f); };
  if (sync) {
    each(d.sync_job_env_paths, [&](std::string_view name) { AddPathVariable(env, name); });
    each(d.sync_job_env_plain, [&](std::string_view name) {
      if (auto value = Env(name)) env[std::string(name)] = *value;
    });
    return;
  }
  each(d.job_env_paths, [&](std::string_view name) { AddPathVariable(env, name); });
  each(d.job_env_absolute, [&](std::string_view name) {
    auto value = Env(name);
    if (value && fs::path(*value).is_absolute()) {
      env[std::string(name)] = inventoryJobPathValue(*value);
    }
  });
  each(d.job_env_plain, [&](std::string_view name) {
    if (auto value = Env(name)) env[std::string(name)] = *value;
  });
  each(d.job_env_set, [&](std::string_view name) {
    if (auto value = Env(name); value && !value->empty()) env[std::string(name)] = *value;
  });
}

// The variable that moves a runtime's configuration folder, where the job
// must see the folder the installing shell's value resolves to: the
// runtime's lifecycle row resolves it (its store's answer, or the value made
// absolute).
void AddConfigFolderVariable(std::map<std::string, std::string>& env,
                             const catalog::Descriptor& d, const std::string& home) {
  const std::string_view name = FirstName(d.config_dir_env);
  if (name.empty()) return;
  const LifecycleRow* row = LifecycleRowOf(d.runtime);
  if (!row || !row->job_config_dir) return;
  if (auto value = row->job_config_dir(name, home)) env[std::string(name)] = std::move(*value);
}

// config.json decoded only as far as one key.
struct InventoryKey {
  struct Inner {
    std::optional<bool> enabled;
  };
  std::optional<Inner> inventory_heartbeat;
};
// Declared outside the key: Clang does not take a nested class with member
// initialisers as default-constructible while the enclosing class is still
// being defined, and std::optional of it would then lose its interface.
struct SessionSyncSwitch {
  bool enabled = false;
};
struct SessionSyncKey {
  using Inner = SessionSyncSwitch;
  std::optional<Inner> session_sync;
};
struct AutoUpdateKey {
  struct Inner {
    std::string mode;
  };
  std::optional<Inner> auto_update;
};

constexpr auto JsonFields(json::Tag<InventoryKey::Inner>) {
  return json::List{json::Field{"enabled", &InventoryKey::Inner::enabled}};
}
constexpr auto JsonFields(json::Tag<InventoryKey>) {
  return json::List{json::Field{"inventory_heartbeat", &InventoryKey::inventory_heartbeat}};
}
constexpr auto JsonFields(json::Tag<SessionSyncKey::Inner>) {
  return json::List{json::Field{"enabled", &SessionSyncKey::Inner::enabled}};
}
constexpr auto JsonFields(json::Tag<SessionSyncKey>) {
  return json::List{json::Field{"session_sync", &SessionSyncKey::session_sync}};
}
constexpr auto JsonFields(json::Tag<AutoUpdateKey::Inner>) {
  return json::List{json::Field{"mode", &AutoUpdateKey::Inner::mode}};
}
constexpr auto JsonFields(json::Tag<AutoUpdateKey>) {
  return json::List{json::Field{"auto_update", &AutoUpdateKey::auto_update}};
}

}  // namespace

std::optional<std::string> JobEnvValue(std::string_view name) {
  return sys::Getenv(std::string(name).c_str());
}

std::optional<std::string> AbsoluteJobPath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string inventoryJobPathValue(std::string_view value) {
  std::string_view trimmed = sys::TrimSpace(value);
  if (trimmed.empty() || fs::path(trimmed).is_absolute() || trimmed == "~" ||
      trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    return std::string(value);
  }
  auto abs = AbsoluteJobPath(trimmed);
  return abs ? *abs : std::string(value);
}

JobEnv inventoryJobEnv(bool user_mode) {
  if (!user_mode) return std::nullopt;
  std::map<std::string, std::string> env;
  const std::string home = sys::GetenvOr("HOME");
  catalog::ForEach([&](const catalog::Descriptor& d) {
    AddConfigFolderVariable(env, d, home);
    AddRuntimeListVariables(env, d, false);
  });
  AddPathVariables(env, kPathVariables);
  AddPlainVariables(env, kAnalyticsSwitches);
  if (env.empty()) return std::nullopt;
  return env;
}

JobEnv sessionSyncJobEnv(bool user_mode) {
  if (!user_mode) return std::nullopt;
  auto env = inventoryJobEnv(true).value_or(std::map<std::string, std::string>{});
  catalog::ForEach(
      [&](const catalog::Descriptor& d) { AddRuntimeListVariables(env, d, true); });
  AddPathVariables(env, kSessionSyncPathVariables);
  if (env.empty()) return std::nullopt;
  return env;
}

JobPtr defaultInventoryJobFactory(bool user_mode, const service::Kind& kind) {
  return std::make_unique<service::InventoryManager>(
      user_mode, kind, inventoryJobEnv(user_mode).value_or(std::map<std::string, std::string>{}));
}

JobPtr defaultSessionSyncJobFactory(bool user_mode, const service::Kind& kind) {
  return std::make_unique<service::SessionSyncManager>(
      user_mode, kind,
      sessionSyncJobEnv(user_mode).value_or(std::map<std::string, std::string>{}));
}

void defaultRemoveInventoryJob(bool user_mode) {
  auto job = inventoryJobFactory(user_mode, "");
  (void)job->Unload();
  job->RemoveUnits();
}

void defaultRemoveSessionSyncJob(bool user_mode) {
  auto job = sessionSyncJobFactory(user_mode, "");
  (void)job->Unload();
  job->RemoveUnits();
}

namespace {

// Writes the definition and, with `start`, loads it.
Status WriteAndLoad(const service::ScheduledJob& job, const std::string& program,
                    const std::string& log_path, bool start, JobReconcileResult& out) {
  auto written = job.WriteUnit(program, log_path);
  if (!written) return written.error();
  out.UnitPath = *written;
  if (start) {
    if (auto st = job.Load(); !st) return st.error();
    out.Loaded = true;
  }
  return {};
}

}  // namespace

Result<JobReconcileResult> reconcileInventoryJobWith(const service::ScheduledJob& job,
                                                     bool user_mode, const service::Kind&,
                                                     const std::string& program,
                                                     const std::string& log_path, bool start) {
  JobReconcileResult out;
  out.Enabled = inventoryEnabledFromConfigFile(runtimelog::config::ConfigPath(user_mode));
  if (!job.Supported()) {
    out.Unsupported = job.UnsupportedReason();
    return out;
  }
  if (!out.Enabled) {
    (void)job.Unload();
    job.RemoveUnits();
    out.Removed = true;
    return out;
  }
  if (auto st = WriteAndLoad(job, program, log_path, start, out); !st) return st.error();
  return out;
}

Result<JobReconcileResult> ReconcileInventoryJob(bool user_mode, const service::Kind& kind,
                                                 const std::string& program,
                                                 const std::string& log_path, bool start) {
  auto job = inventoryJobFactory(user_mode, kind);
  return reconcileInventoryJobWith(*job, user_mode, kind, program, log_path, start);
}

Result<JobReconcileResult> reconcileSessionSyncJobWith(const service::ScheduledJob& job,
                                                       bool user_mode, const service::Kind&,
                                                       const std::string& program,
                                                       const std::string& log_path, bool start) {
  JobReconcileResult out;
  out.Enabled = sessionSyncEnabledFromConfigFile(runtimelog::config::ConfigPath(user_mode));
  if (out.Enabled) {
    if (!job.Supported()) {
      out.Unsupported = job.UnsupportedReason();
      return out;
    }
    if (auto st = WriteAndLoad(job, program, log_path, start, out); !st) return st.error();
    return out;
  }
  if (job.Supported()) (void)job.Unload();
  job.RemoveUnits();
  out.Removed = true;
  return out;
}

Result<JobReconcileResult> ReconcileSessionSyncJob(bool user_mode, const service::Kind& kind,
                                                   const std::string& program,
                                                   const std::string& log_path, bool start) {
  auto job = sessionSyncJobFactory(user_mode, kind);
  return reconcileSessionSyncJobWith(*job, user_mode, kind, program, log_path, start);
}

Result<JobReconcileResult> SetSessionSync(bool user_mode, const service::Kind& kind,
                                          const std::string& program,
                                          const std::string& log_path, bool start, bool on) {
  fs::path path = runtimelog::config::ConfigPath(user_mode);
  json::Value value = json::Value::Object();
  value.Set("enabled", json::Value::Bool(on));
  if (auto st = setConfigFileKey(user_mode, path, "session_sync", value); !st) {
    if (errors::Is(st.error(), sys::ErrNotExist)) {
      return errors::Errorf(
          "no endpoint is installed here ({}): install it first; `wispen endpoint install "
          "--session-sync` turns the sync on with it",
          path.string());
    }
    return st.error();
  }
  std::string log = log_path.empty() ? loadOrDefault(user_mode, "").log_path : log_path;
  return ReconcileSessionSyncJob(user_mode, kind, program, log, start);
}

std::string DefaultInventoryJobProgram(bool user_mode) {
  std::string exe = collector::executablePath();
  if (!exe.empty()) return brewpath::Stable(exe);
  return user_mode ? std::string("wispen") : selfupdate::SystemWispenPath().string();
}

bool inventoryEnabledFromConfigFile(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return true;
  InventoryKey key;
  if (!json::Unmarshal(*bytes, key)) return true;
  if (!key.inventory_heartbeat || !key.inventory_heartbeat->enabled) return true;
  return *key.inventory_heartbeat->enabled;
}

bool sessionSyncEnabledFromConfigFile(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return false;
  SessionSyncKey key;
  if (!json::Unmarshal(*bytes, key)) return false;
  return key.session_sync && key.session_sync->enabled;
}

Result<std::string> autoUpdateModeFromConfigFile(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return bytes.error();
  AutoUpdateKey key;
  if (auto st = json::Unmarshal(*bytes, key); !st) return st.error();
  return key.auto_update ? key.auto_update->mode : std::string();
}

Status setConfigFileKey(bool user_mode, const fs::path& path, std::string_view key,
                        const json::Value& value) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return bytes.error();
  auto doc = json::Parse(*bytes);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    return errors::Errorf("{} is not a JSON object", path.string());
  }
  std::vector<json::Member> members = doc->members();
  bool replaced = false;
  for (auto& m : members) {
    if (m.key == key) {
      m.value = value;
      replaced = true;
    }
  }
  if (!replaced) members.push_back({std::string(key), value});
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  // Nested members keep the order they were read in; only the top level is
  // sorted.
  json::WriteOptions options;
  options.indent = true;
  options.keep_value_order = true;
  std::string text = json::Marshal(json::Value::Object(std::move(members)), options);
  return runtimelog::config::RewriteConfig(user_mode, path, text, configIsPrivate(path));
}

bool configIsPrivate(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) == 0;
}

// The replaceable entry points declared in jobs.h, defined once here
// rather than in every file that includes it.
std::function<JobPtr(bool, const service::Kind&)> inventoryJobFactory = defaultInventoryJobFactory;
std::function<JobPtr(bool, const service::Kind&)> sessionSyncJobFactory =
    defaultSessionSyncJobFactory;
std::function<void(bool)> removeInventoryJob = defaultRemoveInventoryJob;
std::function<void(bool)> removeSessionSyncJob = defaultRemoveSessionSyncJob;

}  // namespace wispen::endpoint::lifecycle
