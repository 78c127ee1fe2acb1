// How hooks reach a system log: directly (shared) or through the collector's
// ingest socket (restricted), and what waits in this account's spool.
#include "pkg/morvellanobserve/logfile/logaccess.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/endpoint/diagnostics/diagnostics_detail.h"

namespace wispen::endpoint::diagnostics::detail {

namespace localingest = morvellanobserve::localingest;

namespace {

bool Denied(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == EACCES || errno == EPERM);
}

// Spooled lines of this account for the log; 0 when the count fails.
int64_t PendingCount(const localingest::Deliverer& d, const std::string& log) {
  auto n = d.Pending(log);
  return n ? *n : 0;
}

std::string SpoolTarget(const localingest::Deliverer& d) {
  return d.spool.dir.empty() ? localingest::DefaultSpoolDir() : d.spool.dir;
}

}  // namespace

Check checkLogAccess(const runtimelog::config::Config& cfg, const localingest::Deliverer& d) {
  constexpr std::string_view kName = "runtime_log_access";
  const std::string& log = cfg.log_path;
  const std::string dir = std::filesystem::path(log).parent_path().string();
  const bool visible = !Denied(dir.empty() ? "." : dir) &&
                       !Denied(morvellanobserve::LogAccessMarkerPath(log).string());
  const bool marked = morvellanobserve::RuntimeLogAccessRestricted(log);

  if (!cfg.RestrictedLogAccess()) {
    if (marked) {
      return makeCheck(
          std::string(kName), log, "warn", "medium",
          "the log is marked restricted but the endpoint config says shared, so hooks "
          "cannot append to it",
          "log_access_mismatch",
          "wispen endpoint repair --system --log-access shared" + std::string(kAsRoot));
    }
    if (int64_t n = PendingCount(d, log); n > 0) {
      return makeCheck(std::string(kName), SpoolTarget(d), "warn", "low",
                       fmt::format("shared; {} events from this account are waiting in its spool "
                                   "and go to the log with its next event",
                                   n),
                       "ingest_spool_pending");
    }
    return makeCheck(std::string(kName), log, "ok", "info",
                     "shared: hooks append directly, and any local account can modify or read the "
                     "log; `--log-access restricted` narrows it",
                     "log_access_shared");
  }

  if (visible && !marked) {
    return makeCheck(std::string(kName), log, "fail", "high",
                     "the endpoint config says restricted but the log is not marked, so the "
                     "collector will make it writable by every account again at its next write",
                     "log_access_marker_missing", systemRepair());
  }
  localingest::Client client = d.client;
  client.log_path = log;
  const std::string socket = client.SocketPathOrDefault();
  auto [response, probe] = client.SendBatch({});
  if (!probe) {
    const Error& err = probe.error();
    if (errors::Is(err, localingest::ErrNoIngestSocket)) {
      return makeCheck(std::string(kName), socket, "fail", "high",
                       "the collector is not serving the ingest socket, so hooks cannot record "
                       "events and are spooling them; start the collector",
                       "ingest_socket_missing", systemRepair());
    }
    if (errors::Is(err, localingest::ErrUntrustedIngestSocket)) {
      return makeCheck(std::string(kName), socket, "fail", "high",
                       "hooks will not send to the ingest socket: " + err.Message(),
                       "ingest_socket_untrusted", systemRepair());
    }
    if (errors::Is(err, localingest::ErrLogMismatch)) {
      return makeCheck(std::string(kName), socket, "fail", "high",
                       "the collector behind the ingest socket writes a different runtime log, so "
                       "hooks writing " +
                           log + " are spooling their events",
                       "ingest_log_mismatch", systemRepair());
    }
    return makeCheck(std::string(kName), socket, "fail", "high",
                     "the ingest socket is there but the collector does not answer (" +
                         err.Message() +
                         "), so hooks are spooling their events; restart the "
                         "collector",
                     "ingest_socket_unresponsive", systemRepair());
  }
  if (int64_t n = PendingCount(d, log); n > 0) {
    return makeCheck(std::string(kName), SpoolTarget(d), "warn", "low",
                     fmt::format("restricted; {} events from this account are waiting in its spool "
                                 "and go to the collector with the next event",
                                 n),
                     "ingest_spool_pending");
  }
  std::string message =
      "restricted: only the collector writes the log; root and the wispen-log group read it";
  if (!visible) message += " (run doctor as root to inspect the log itself)";
  return makeCheck(std::string(kName), log, "ok", "info", message, "log_access_restricted");
}

}  // namespace wispen::endpoint::diagnostics::detail
