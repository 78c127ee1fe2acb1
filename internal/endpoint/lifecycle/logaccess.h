// Access modes of the machine-wide runtime log as the install applies them:
// "shared" (every account appends and reads) or "restricted" (root writes,
// the "wispen-log" group reads, hooks hand events to the collector's ingest
// socket). The checks of the mode and dashboard switches against the install
// mode, preparing and restoring the log's access, adding reader accounts, the
// elevation test of system-mode commands and the lines printed about the
// mode. Depends on the configuration, the log switch, the readers group and
// the ingest client; never on the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/lifecycle/install.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// The readers group of a restricted log.
inline constexpr std::string_view kLogReadersGroup = "wispen-log";

// The parse error of log_access as is; "restricted" in a user-mode
// configuration: "--log-access restricted applies to a system install; a
// user-mode log is already private to its user".
wispen::Status validateLogAccess(const runtimelog::config::Config& cfg);

// The parse error of the dashboard switch as is; any value in a user-mode
// configuration: "--dashboard %s applies to a system install (--system); it
// is the administrator's switch for every account".
wispen::Status validateDashboard(const runtimelog::config::Config& cfg);

// Restricted: makes sure the readers group exists ("the wispen-log group:
// %w") and restricts the log. Shared: clears a stale ingest socket and shares
// the log. `group_created` is set only when this call created the group.
struct PreparedLog {
  bool group_created = false;
  wispen::Status status;
};
PreparedLog prepareSystemLog(const runtimelog::config::Config& cfg);

// The log switch and the key-access settle step, both always run; their
// errors joined.
wispen::Status restrictLog(const std::string& log_path, int64_t gid);
wispen::Status shareLog(const std::string& log_path);

// Lets the metadata-hash key file follow the log's access. Nothing to do
// while no key file exists; the cloud connection, which writes one, takes
// this over. Replaceable.
wispen::Status defaultSettleMetadataHashKeyAccess(bool user_mode, const std::string& log_path);
inline std::function<wispen::Status(bool, const std::string&)> SettleMetadataHashKeyAccess =
    defaultSettleMetadataHashKeyAccess;

// The log, its lock and its access marker, each when it does not exist (its
// status read without following a final link; any other error counts as
// present), in that order.
std::vector<std::string> logFilesAbsent(const std::string& log_path);

// Records the log's state now and returns the action that puts it back on
// rollback: with no log found, every file then absent is removed; otherwise
// a changed access mode is applied again. Errors are swallowed.
std::function<void()> logAccessRestorer(const runtimelog::config::Config& cfg);

// Reader accounts for a restricted log, added to "wispen-log" once each
// (trimmed, blanks skipped) in the given order; failures become warnings
// "could not add %s to the %s group: %v". With shared access nothing is
// touched and one warning names the accounts. Nothing in user mode.
struct LogReaders {
  std::vector<std::string> added;
  std::vector<std::string> warnings;
};
LogReaders addLogReaders(const std::vector<std::string>& names, const runtimelog::config::Config& cfg);

// Whether this process may act on the system endpoint: effective user id 0.
bool HasSystemPrivileges();

// The lines endpoint install and repair print about the log's access.
void reportLogAccess(std::ostream& out, const EndpointInstallResult& result);

// The current account can open the file for reading (closed at once).
bool readable(const std::string& path);

// The Windows forms, over the lib/sys stand-in for the platform.
namespace windows {
// The process token is elevated; false when it cannot be opened. The token
// is closed before returning.
bool HasSystemPrivileges();
// The report with the Windows names: SYSTEM and Administrators, the ingest
// pipe and the net localgroup command.
void reportLogAccess(std::ostream& out, const EndpointInstallResult& result);
}  // namespace windows

}  // namespace wispen::endpoint::lifecycle
