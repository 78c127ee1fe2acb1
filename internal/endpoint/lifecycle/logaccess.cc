#include "internal/endpoint/lifecycle/logaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/runtimelog/loggroup/loggroup.h"
#include "lib/sys/sys.h"
#include "lib/sys/winsecurity/winsecurity.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::endpoint::lifecycle {

namespace mo = morvellanobserve;

namespace {

constexpr std::string_view kWindowsIngestPipe = "\\\\.\\pipe\\wispen-agent-ingest";

struct Wording {
  std::string readers;   // who may read a restricted log besides the group
  std::string endpoint;  // where hooks send events
  std::string add_hint;  // the command that adds an account to the group
};

void Report(std::ostream& out, const EndpointInstallResult& r, const Wording& w) {
  if (r.LogAccess == mo::kLogAccessShared) {
    out << "Runtime log access: shared (any local account can append to and read the log; "
           "--log-access restricted narrows it)\n";
  } else if (r.LogAccess == mo::kLogAccessRestricted) {
    out << fmt::format("Runtime log access: restricted ({} and the {} group only; hooks send "
                       "events to {})\n",
                       w.readers, kLogReadersGroup, w.endpoint);
    if (!r.LogReadersAdded.empty()) {
      out << fmt::format("Added to the {} group: {} (each takes effect at that account's next "
                         "login)\n",
                         kLogReadersGroup, fmt::join(r.LogReadersAdded, ", "));
    }
    if (r.LogGroupCreated && r.LogReadersAdded.empty()) {
      out << fmt::format("Created the {} group. Add each account that should read the log, such "
                         "as a log shipper's: {}\n",
                         kLogReadersGroup, w.add_hint);
    } else {
      out << fmt::format("Accounts that read the log need to be in the {} group: {}\n",
                         kLogReadersGroup, w.add_hint);
    }
  }
  for (const auto& problem : r.LogReaderProblems) out << "Warning: " << problem << "\n";
}

}  // namespace

wispen::Status validateLogAccess(const runtimelog::config::Config& cfg) {
  auto mode = mo::ParseLogAccess(cfg.log_access);
  if (!mode) return mode.error();
  if (cfg.user_mode && *mode == mo::kLogAccessRestricted) {
    return errors::Errorf(
        "--log-access {} applies to a system install; a user-mode log is already private to its "
        "user",
        *mode);
  }
  return {};
}

wispen::Status validateDashboard(const runtimelog::config::Config& cfg) {
  auto mode = runtimelog::config::ParseDashboardMode(cfg.dashboard);
  if (!mode) return mode.error();
  if (cfg.user_mode && !mode->empty()) {
    return errors::Errorf(
        "--dashboard {} applies to a system install (--system); it is the administrator's switch "
        "for every account",
        *mode);
  }
  return {};
}

wispen::Status defaultSettleMetadataHashKeyAccess(bool, const std::string&) { return {}; }

wispen::Status restrictLog(const std::string& log_path, int64_t gid) {
  std::vector<Error> errs;
  if (auto s = logswitch::RestrictSystemLog(log_path, gid); !s) errs.push_back(s.error());
  if (auto s = SettleMetadataHashKeyAccess(false, log_path); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return errors::Join(std::move(errs));
}

wispen::Status shareLog(const std::string& log_path) {
  std::vector<Error> errs;
  if (auto s = logswitch::ShareSystemLog(log_path); !s) errs.push_back(s.error());
  if (auto s = SettleMetadataHashKeyAccess(false, log_path); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return errors::Join(std::move(errs));
}

PreparedLog prepareSystemLog(const runtimelog::config::Config& cfg) {
  PreparedLog out;
  if (cfg.RestrictedLogAccess()) {
    auto group = runtimelog::loggroup::Ensure(kLogReadersGroup);
    if (!group) {
      out.status = errors::Wrap(group.error(), "the {} group", kLogReadersGroup);
      return out;
    }
    out.group_created = group->created;
    out.status = restrictLog(cfg.log_path, group->gid);
    return out;
  }
  // A socket a stopped restricted-mode collector left would make hooks try
  // it first; it is best effort, the shared log works either way.
  (void)mo::localingest::RemoveStale(std::string(mo::localingest::kDefaultSocketPath));
  out.status = shareLog(cfg.log_path);
  return out;
}

std::vector<std::string> logFilesAbsent(const std::string& log_path) {
  std::vector<std::string> out;
  for (std::string path :
       {log_path, log_path + ".lock", mo::LogAccessMarkerPath(log_path).string()}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) out.push_back(path);
  }
  return out;
}

std::function<void()> logAccessRestorer(const runtimelog::config::Config& cfg) {
  const bool was_restricted = mo::RuntimeLogAccessRestricted(cfg.log_path);
  const std::vector<std::string> absent = logFilesAbsent(cfg.log_path);
  const std::string log_path = cfg.log_path;
  return [was_restricted, absent, log_path] {
    if (!absent.empty() && absent.front() == log_path) {
      // The install found no log: take away what it left.
      for (const auto& path : absent) ::unlink(path.c_str());
      return;
    }
    if (mo::RuntimeLogAccessRestricted(log_path) == was_restricted) return;
    if (was_restricted) {
      auto group = runtimelog::loggroup::Ensure(kLogReadersGroup);
      if (group) (void)restrictLog(log_path, group->gid);
    } else {
      (void)shareLog(log_path);
    }
  };
}

LogReaders addLogReaders(const std::vector<std::string>& names, const runtimelog::config::Config& cfg) {
  LogReaders out;
  if (cfg.user_mode || names.empty()) return out;
  if (!cfg.RestrictedLogAccess()) {
    out.warnings.push_back(fmt::format(
        "ignored log readers {}: the system log is shared, so every account can already read it",
        fmt::join(names, ", ")));
    return out;
  }
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name(sys::TrimSpace(raw));
    if (name.empty() || !seen.insert(name).second) continue;
    if (auto s = runtimelog::loggroup::AddMember(kLogReadersGroup, name); !s) {
      out.warnings.push_back(fmt::format("could not add {} to the {} group: {}", name,
                                         kLogReadersGroup, s.error().Message()));
      continue;
    }
    out.added.push_back(name);
  }
  return out;
}

bool HasSystemPrivileges() { return ::geteuid() == 0; }

void reportLogAccess(std::ostream& out, const EndpointInstallResult& result) {
  Report(out, result,
         {"root", std::string(mo::localingest::kDefaultSocketPath),
          fmt::format("gpasswd -a <account> {} (as root)", kLogReadersGroup)});
}

bool readable(const std::string& path) {
  // Without blocking, so a pipe in the log's place cannot hang the check.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return static_cast<bool>(fd);
}

namespace windows {

bool HasSystemPrivileges() {
  auto& machine = sys::winsecurity::Current();
  auto token = machine.OpenProcessToken();
  if (!token) return false;
  auto elevated = machine.GetTokenElevation(*token);
  (void)machine.CloseHandle(*token);
  return elevated && *elevated;
}

void reportLogAccess(std::ostream& out, const EndpointInstallResult& result) {
  Report(out, result,
         {"SYSTEM, Administrators", std::string(kWindowsIngestPipe),
          fmt::format("net localgroup {} <account> /add (from an elevated shell)",
                      kLogReadersGroup)});
}

}  // namespace windows

}  // namespace wispen::endpoint::lifecycle
