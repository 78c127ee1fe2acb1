// Planning and applying the doctor's repairs, and the collector-service
// repair with its rollback.
#include "internal/endpoint/diagnostics/fixes.h"

#include <sys/stat.h>

#include <set>
#include <string_view>
#include <utility>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/diagnostics/diagnostics_detail.h"
#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::diagnostics {

namespace {

// A list unique by (action, target): a later duplicate does nothing.
class ActionList {
 public:
  explicit ActionList(std::vector<plannedAction>& out) : out_(out) {}
  void Add(std::string action, std::string target, std::string message) {
    if (!seen_.emplace(action, target).second) return;
    out_.push_back({std::move(action), std::move(target), std::move(message)});
  }

 private:
  std::vector<plannedAction>& out_;
  std::set<std::pair<std::string, std::string>> seen_;
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// The service layer's manager behind the repair's interface.
class ServiceLayerManager final : public repairServiceManager {
 public:
  explicit ServiceLayerManager(bool user_mode) { m_.UserMode = user_mode; }
  Status Load() override { return m_.Load(); }
  Result<std::string> UnitPath() override { return m_.UnitPath(); }
  Status Unload() override { return m_.Unload(); }
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& config_path) override {
    return m_.WriteUnit(program, config_path);
  }

 private:
  service::Manager m_;
};

constexpr auto kReadyLimit = std::chrono::seconds(10);

}  // namespace

ServiceAvailability defaultServiceAvailability(bool user_mode) {
  service::Manager m;
  m.UserMode = user_mode;
  ServiceAvailability a;
  a.Kind = m.ResolvedKind();
  a.Available = m.Available();
  if (!a.Available) a.Reason = m.UnsupportedReason();
  return a;
}
std::function<ServiceAvailability(bool)> serviceAvailability = defaultServiceAvailability;

std::string doctorInstallCommand(bool user_mode) {
  if (user_mode) return "wispen endpoint install --user";
  return "wispen endpoint install --system" + std::string(detail::kAsRoot);
}

FixPlan planDoctorFixes(const std::vector<Check>& checks, const FixStatus& status) {
  return planDoctorFixes(checks, status, serviceAvailability(status.UserMode));
}

FixPlan planDoctorFixes(const std::vector<Check>& checks, const FixStatus& status,
                        const ServiceAvailability& availability) {
  FixPlan plan;
  ActionList fixes(plan.Fixes), skipped(plan.Skipped);
  bool config_invalid = false;
  for (const Check& c : checks) {
    if (c.Name == "config_valid" && c.Status == "fail") {
      skipped.Add("manual_fix", c.Target,
                  "endpoint config could not be repaired safely: " + c.Message);
      config_invalid = true;
    }
  }
  const std::string endpoint_config = runtimelog::config::ConfigPath(status.UserMode).string();
  auto collector_repair = [&] {
    if (!availability.Available) {
      skipped.Add("repair_collector_service", endpoint_config, availability.Reason);
    } else if (!config_invalid) {
      fixes.Add("repair_collector_service", endpoint_config,
                "recreate managed collector config and " + service::ServiceNoun(availability.Kind));
    } else {
      skipped.Add("repair_collector_service", endpoint_config,
                  "skipped because endpoint config is invalid");
    }
  };
  auto manual = [&](const Check& c, std::string message) {
    skipped.Add("manual_fix", c.Target, std::move(message));
  };
  for (const Check& c : checks) {
    if (c.Status == "ok" || c.Status == "unknown") continue;
    const std::string& name = c.Name;
    const std::string& ev = c.Evidence;
    if (name == "config" || name == "config_valid") {
      if (c.Status == "fail") {
        manual(c, "review endpoint config or run " + doctorInstallCommand(status.UserMode));
      }
    } else if (name == "harness") {
      manual(c, c.Action.empty() ? "review harness configuration manually" : "run " + c.Action);
    } else if (OneOf(name, {"service", "systemd_unit", "launchd_plist", "collector_config",
                            "collector_health", "collector_reachability"})) {
      collector_repair();
    } else if (name == "excerpt_plan") {
      if (ev == "excerpt_plan_missing" || ev == "excerpt_plan_unusable") {
        fixes.Add("write_excerpt_plan", c.Target,
                  "write the excerpt plan of the store's rules again");
      } else if (ev == "excerpt_plan_not_in_collector_config") {
        collector_repair();
      } else if (ev == "excerpt_plan_collector_predates_excerpts") {
        manual(c, c.Action);
      }
    } else if (OneOf(name, {"last_event", "runtime_log", "runtime_log_permissions"})) {
      if (ev == "runtime_log_missing" || ev == "missing_optional_file") {
        fixes.Add("create_runtime_log", status.LogPath,
                  "create runtime log file and parent directory");
      } else if (ev == "acl_too_broad" || ev == "acl_missing_interactive_write") {
        fixes.Add("grant_log_access", status.LogPath,
                  "reset the log directory ACL so interactive users can append to the runtime "
                  "log and nothing more");
      } else if (ev == "last_event_missing") {
        manual(c, "run wispen endpoint test-event or generate a runtime event");
      } else if (name == "runtime_log_permissions") {
        manual(c, c.Action.empty() ? "review the log permissions manually" : "run " + c.Action);
      }
    } else if (OneOf(name, {"rules_store", "git_hook_budget", "dsh_hook_capture",
                            "runtime_log_source"})) {
      manual(c, c.Action);
    } else if (name == "network_proxy") {
      manual(c, "run " + c.Action);
    } else if (name == "launch_agents_volume") {
      if (c.Status == "fail") manual(c, c.Action);
    }
  }
  return plan;
}

Status applyDoctorFixes(const std::vector<plannedAction>& fixes, const std::vector<plannedAction>&,
                        const FixStatus& status) {
  std::vector<Error> failures;
  for (const plannedAction& fix : fixes) {
    Status st;
    if (fix.Action == "create_runtime_log") {
      if (!fix.Target.empty()) st = runtimelog::writer::EnsureRuntimeFile(fix.Target);
    } else if (fix.Action == "write_excerpt_plan") {
      auto store = detect::EnsureStore(status.UserMode);
      if (!store) st = store.error();
    } else if (fix.Action == "repair_collector_service") {
      st = repairCollectorServiceFromStatus(status);
    } else if (fix.Action == "grant_log_access") {
      st = logswitch::EnsureSystemLogWritable(fix.Target);
    }
    if (!st) failures.push_back(errors::Wrap(st.error(), "{} {}", fix.Action, fix.Target));
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures.front();
  return errors::Join(std::move(failures));
}

// The collector repair. -------------------------------------------------------

std::unique_ptr<repairServiceManager> defaultServiceManagerFactory(bool user_mode) {
  return std::make_unique<ServiceLayerManager>(user_mode);
}
std::function<std::unique_ptr<repairServiceManager>(bool)> serviceManagerFactory =
    defaultServiceManagerFactory;
std::function<Status(std::chrono::milliseconds, const runtimelog::config::Config&)> waitCollectorReady =
    [](std::chrono::milliseconds limit, const runtimelog::config::Config& cfg) {
      return collector::WaitUntilReady(limit, cfg);
    };

repairFileSnapshot snapshotRepairFile(const std::string& path) {
  repairFileSnapshot s;
  auto bytes = sys::ReadFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return s;
    s.existed = true;
    s.readErr = bytes.error();
    return s;
  }
  s.existed = true;
  s.data = std::move(*bytes);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) s.mode = st.st_mode & 0777;
  s.secret = runtimelog::sysacl::posix::IsSecretFile(path);
  return s;
}

Status restoreRepairFile(const std::string& path, const repairFileSnapshot& snapshot) {
  if (snapshot.existed && snapshot.readErr) {
    return errors::Wrap(*snapshot.readErr, "cannot restore {}: pre-repair snapshot failed", path);
  }
  if (!snapshot.existed) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return errors::Errorf("remove {}: {}", path, ec.message());
    }
    return {};
  }
  if (Status st = sys::MkdirAll(std::filesystem::path(path).parent_path(), 0755); !st) return st;
  if (snapshot.secret) return runtimelog::sysacl::posix::WriteSecretFile(path, snapshot.data);
  return atomicfile::Write(path, snapshot.data, snapshot.mode == 0 ? 0600 : snapshot.mode);
}

void repairRollback::Track(const std::string& path) {
  if (path.empty() || snapshots.contains(path)) return;
  snapshots.emplace(path, snapshotRepairFile(path));
  paths.push_back(path);
}

Status repairRollback::Rollback() {
  std::vector<Error> errs;
  if (loaded && manager != nullptr) {
    if (Status st = manager->Unload(); !st) errs.push_back(st.error());
  }
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (Status st = restoreRepairFile(*it, snapshots.at(*it)); !st) errs.push_back(st.error());
  }
  if (wasLoaded && manager != nullptr) {
    if (Status st = manager->Load(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return errors::Join(std::move(errs));
}

Error rollbackRepairError(Error err, repairRollback* rollback) {
  if (rollback == nullptr) return err;
  Status rolled = rollback->Rollback();
  if (rolled) return err;
  return errors::Join(
      {std::move(err), errors::Wrap(rolled.error(), "rollback collector service repair")});
}

Status repairCollectorServiceFromStatus(const FixStatus& status) {
  const bool user_mode = status.UserMode;
  auto loaded_cfg = runtimelog::config::Load(user_mode);
  if (!loaded_cfg) return loaded_cfg.error();
  runtimelog::config::Config cfg = std::move(*loaded_cfg);
  std::unique_ptr<repairServiceManager> manager = serviceManagerFactory(user_mode);
  auto unit = manager->UnitPath();
  if (!unit) return unit.error();

  repairRollback rollback;
  rollback.manager = manager.get();
  rollback.wasLoaded = status.ServiceLoaded;
  rollback.Track(runtimelog::config::ConfigPath(user_mode).string());
  rollback.Track(cfg.collector.config_path);
  rollback.Track(*unit);

  if (!status.LogPathFlag.empty()) {
    cfg.log_path = status.LogPathFlag;
    auto saved = runtimelog::config::Save(cfg);
    if (!saved) return rollbackRepairError(saved.error(), &rollback);
  }
  auto program = collector::ResolveBinary(cfg.collector.binary_path);
  if (!program) return rollbackRepairError(program.error(), &rollback);
  if (Status st = collector::WriteConfig(cfg); !st)
    return rollbackRepairError(st.error(), &rollback);
  auto written = manager->WriteUnit(*program, cfg.collector.config_path);
  if (!written) return rollbackRepairError(written.error(), &rollback);
  if (Status st = manager->Load(); !st) return rollbackRepairError(st.error(), &rollback);
  rollback.loaded = true;
  if (Status st = waitCollectorReady(kReadyLimit, cfg); !st) {
    return rollbackRepairError(st.error(), &rollback);
  }
  return {};
}

}  // namespace wispen::endpoint::diagnostics
