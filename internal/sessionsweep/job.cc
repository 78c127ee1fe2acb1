#include "internal/sessionsweep/job.h"

#include <filesystem>

#include "internal/endpoint/config/config.h"
#include "internal/endpoint/service/service.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsweep {

namespace fs = std::filesystem;

std::string DefaultInventoryJobProgram(bool) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("wispen") : exe.string();
}

Result<JobOutcome> DefaultReconcileSessionSyncJob(bool user_mode, const std::string& kind,
                                                  const std::string& program,
                                                  const std::string& log_path, bool load) {
  JobOutcome out;
  auto cfg = endpoint::config::Load(user_mode);
  if (!cfg && !errors::Is(cfg.error(), sys::ErrNotExist)) return cfg.error();
  out.enabled = cfg && cfg->session_sync && cfg->session_sync->enabled;
  endpoint::service::SessionSyncManager job(user_mode, kind);
  if (auto path = job.UnitPath()) out.unit_path = *path;
  if (!out.enabled) {
    std::error_code ec;
    for (const auto& p : job.UnitPaths()) out.removed = fs::exists(p, ec) || out.removed;
    if (load && out.removed) {
      if (auto st = job.Unload(); !st) return st.error();
    }
    job.RemoveUnits();
    return out;
  }
  if (!job.Supported()) {
    out.reason = job.UnsupportedReason();
    return out;
  }
  std::string log = !log_path.empty() ? log_path : (cfg ? cfg->log_path : "");
  auto written = job.WriteUnit(program, log);
  if (!written) return written.error();
  out.unit_path = *written;
  if (load) {
    if (auto st = job.Load(); !st) return st.error();
    out.loaded = true;
  }
  return out;
}

Result<JobOutcome> DefaultSetSessionSync(bool user_mode, const std::string& kind,
                                         const std::string& program, const std::string& log_path,
                                         bool load, bool on) {
  fs::path path = endpoint::config::ConfigPath(user_mode);
  auto cfg = endpoint::config::Load(user_mode);
  if (!cfg) {
    if (errors::Is(cfg.error(), sys::ErrNotExist)) {
      return errors::Errorf(
          "no endpoint is installed here ({}): install it first; `wispen endpoint install "
          "--session-sync` turns the sync on with it",
          path.string());
    }
    return cfg.error();
  }
  cfg->session_sync = endpoint::config::SessionSync{on};
  if (auto saved = endpoint::config::Save(*cfg); !saved) return saved.error();
  return ReconcileSessionSyncJob(user_mode, kind, program,
                                 log_path.empty() ? cfg->log_path : log_path, load);
}

}  // namespace wispen::sessionsweep
