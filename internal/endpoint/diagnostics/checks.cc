// Run and the checks of files, the runtime log and the collector.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/diagnostics_detail.h"
#include "internal/endpoint/diagnostics/diagnostics_json.h"
#include "internal/endpoint/logswitch/logswitch.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::diagnostics {

namespace detail {

namespace {

std::string ParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The status of a path (links followed), as an error carrying errno.
std::optional<Error> StatError(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) == 0) return std::nullopt;
  return sys::ErrnoError(errno, "stat", path);
}

Check checkLogWritableByThisUser(const std::string& log) {
  // Append without creating: a missing log is reported by the caller; a FIFO
  // without a reader fails at once instead of blocking.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error err = sys::ErrnoError(errno, "open", log);
    return makeCheck("runtime_log_permissions", log, "fail", "high",
                     "the runtime log is not writable by this user: " + err.Message(),
                     "acl_not_writable_by_user");
  }
  ::close(fd);
  return makeCheck("runtime_log_permissions", log, "ok", "info",
                   "the runtime log is writable by this user", "writable_by_owner");
}

Check checkLogACL(const std::string& log) {
  const std::string dir = ParentDir(log);
  logswitch::Inspection in = logswitch::inspectSystemLog(log);
  if (in.err) {
    return makeCheck("runtime_log_permissions", dir, "warn", "low",
                     "could not read the log directory ACL: " + in.err->Message(),
                     "acl_unreadable");
  }
  if (!in.problems.empty()) {
    return makeCheck("runtime_log_permissions", dir, "fail", "high",
                     "the log directory ACL lets ordinary users do more than append, so one could "
                     "redirect a root write: " +
                         fmt::format("{}", fmt::join(in.problems, "; ")),
                     "acl_too_broad");
  }
  if (in.appendable) {
    return makeCheck(
        "runtime_log_permissions", dir, "ok", "info",
        "interactive users may append to the runtime log, and only root may change the "
        "log directory",
        "acl_interactive_write");
  }
  return makeCheck("runtime_log_permissions", dir, "fail", "high",
                   "interactive users cannot append to the runtime log, so agent hooks will fail "
                   "silently while the collector reports healthy",
                   "acl_missing_interactive_write");
}

Check checkRestrictedLogACL(const std::string& log) {
  const std::string dir = ParentDir(log);
  logswitch::Inspection in = logswitch::CheckRestrictedSystemLogACL(log);
  if (!in.problems.empty()) {
    return makeCheck("runtime_log_permissions", dir, "fail", "high",
                     "the restricted log lets accounts outside root and the wispen-log group reach "
                     "it: " +
                         fmt::format("{}", fmt::join(in.problems, "; ")),
                     "restricted_log_too_open", systemRepair());
  }
  if (in.err) {
    if (errors::Is(*in.err, sys::ErrPermission)) {
      return makeCheck(
          "runtime_log_permissions", dir, "ok", "info",
          "this account cannot open the restricted log, as intended; run doctor as root "
          "to inspect it",
          "restricted_log_not_readable_by_caller");
    }
    if (errors::Is(*in.err, sys::ErrNotExist)) {
      return makeCheck("runtime_log_permissions", dir, "fail", "medium",
                       "the log directory is missing: " + in.err->Message(), "log_dir_missing",
                       systemRepair());
    }
    return makeCheck("runtime_log_permissions", dir, "warn", "low",
                     "could not read the restricted log's ACL: " + in.err->Message(),
                     "acl_unreadable");
  }
  return makeCheck("runtime_log_permissions", dir, "ok", "info",
                   "restricted: only root and the wispen-log group can reach the log",
                   "restricted_acl");
}

}  // namespace

Check makeCheck(std::string name, std::string target, std::string status, std::string severity,
                std::string message, std::string evidence, std::string action) {
  return Check{std::move(name),    std::move(target),   std::move(status), std::move(severity),
               std::move(message), std::move(evidence), std::move(action)};
}

std::string systemRepair() { return "wispen endpoint repair --system" + std::string(kAsRoot); }

Check fileCheck(const std::string& name, const std::string& path, bool required) {
  struct stat st {};
  if (auto err = StatError(path, &st)) {
    if (errors::Is(*err, sys::ErrPermission)) {
      return makeCheck(name, path, "unknown", "low",
                       err->Message() + std::string(kUnreadableSuffix), "permission_denied");
    }
    if (!required && errors::Is(*err, sys::ErrNotExist)) {
      return makeCheck(name, path, "warn", "low", path + " does not exist yet",
                       "missing_optional_file");
    }
    return makeCheck(name, path, "fail", "medium", err->Message(), "stat_failed");
  }
  if (S_ISDIR(st.st_mode)) {
    return makeCheck(name, path, "fail", "medium", path + " is a directory", "target_is_directory");
  }
  return makeCheck(name, path, "ok", "info", path, "file_exists");
}

Check configCheck(bool user_mode) {
  const std::string path = runtimelog::config::ConfigPath(user_mode).string();
  Check c = fileCheck("config", path, true);
  if (c.Status != "ok") return c;
  auto loaded = runtimelog::config::Load(user_mode);
  if (loaded || errors::Is(loaded.error(), sys::ErrNotExist) ||
      errors::Is(loaded.error(), sys::ErrPermission)) {
    return c;
  }
  return makeCheck("config", path, "fail", "high", loaded.error().Message(), "config_invalid",
                   "fix " + path + ", or move it aside and run wispen endpoint install");
}

Check checkLogPermissionsFor(const runtimelog::config::Config& cfg) {
  const std::string& log = cfg.log_path;
  if (cfg.RestrictedLogAccess()) return checkRestrictedLogACL(log);
  struct stat st {};
  if (auto err = StatError(log, &st)) {
    if (errors::Is(*err, sys::ErrPermission)) {
      return makeCheck("runtime_log_permissions", log, "unknown", "low",
                       err->Message() + std::string(kUnreadableSuffix), "permission_denied");
    }
    return makeCheck("runtime_log_permissions", log, "warn", "low", "runtime log not created yet",
                     "runtime_log_missing");
  }
  return cfg.user_mode ? checkLogWritableByThisUser(log) : checkLogACL(log);
}

Check checkCollectorHealth(const runtimelog::config::Config& cfg) {
  collector::Status s = collector::CheckStatus(cfg);
  int64_t port =
      cfg.collector.health_port > 0 ? cfg.collector.health_port : collector::kDefaultHealthPort;
  std::string target = fmt::format("127.0.0.1:{}", port);
  if (s.HealthReady) {
    return makeCheck("collector_health", target, "ok", "info", "collector health check is ready",
                     "health_check_ready");
  }
  return makeCheck("collector_health", target, "warn", "medium",
                   s.Message.empty() ? "collector health check is not ready" : s.Message,
                   "health_check_unavailable");
}

}  // namespace detail

std::vector<Check> Run(const runtimelog::config::Config& cfg) {
  detail::RulesStore store = detail::loadRulesStore(cfg.user_mode);
  std::vector<Check> out;
  out.push_back(detail::configCheck(cfg.user_mode));
  out.push_back(detail::fileCheck("collector_config", cfg.collector.config_path, true));
  out.push_back(detail::fileCheck("runtime_log", cfg.log_path, false));
  out.push_back(detail::checkLogPermissionsFor(cfg));
  out.push_back(detail::checkCollectorHealth(cfg));
  out.push_back(detail::checkRulesStore(store));
  out.push_back(detail::checkExcerptPlan(cfg, store));
  if (!cfg.user_mode) {
    out.push_back(detail::checkLogAccess(cfg, morvellanobserve::localingest::Deliverer{}));
  }
  return out;
}

std::string EncodeChecks(const std::vector<Check>& checks) { return json::Marshal(checks); }

}  // namespace wispen::endpoint::diagnostics
