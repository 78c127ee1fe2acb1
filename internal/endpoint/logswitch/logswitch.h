// Switching the machine-wide runtime log between shared access (every local
// account appends) and restricted access (root writes, the "wispen-log" group
// reads), with the Linux form of the restricted log directory: directory 2750
// with the readers group, files 0640, the lock file 0600, and the trusted
// ".wispen-log-access" marker. Files that may still be open or hard-linked
// from the shared days are replaced by fresh copies under the log lock; a
// failed switch returns the log to shared access.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::endpoint::logswitch {

// The readers group's id: the group "wispen-log" must exist, else "the
// wispen-log group does not exist". Replaceable (tests use a made-up group).
Result<int64_t> DefaultReadersGroupID();
extern std::function<Result<int64_t>()> readersGroupID;

// Switches the system log at `log_path` to restricted access. `gid` is the
// readers group id that loggroup's Ensure returned (0 or below: looked up).
// Needs root. On failure a log that was shared is shared again.
Status DefaultRestrictSystemLog(const std::string& log_path, int64_t gid);
extern std::function<Status(const std::string&, int64_t)> RestrictSystemLog;

// Switches the system log to shared access and repairs a directory left
// restricted without a marker.
Status DefaultShareSystemLog(const std::string& log_path);
extern std::function<Status(const std::string&)> ShareSystemLog;

// What an inspection of the log directory found; `err` is set when it stopped
// early (an account that may not open the directory gets a permission error).
struct Inspection {
  bool appendable = false;
  std::vector<std::string> problems;
  std::optional<Error> err;
};

// The readers group's id (a lookup failure is returned), then everything in
// the log's directory that breaks the restriction.
Inspection DefaultCheckRestrictedSystemLogACL(const std::string& log_path);
extern std::function<Inspection(const std::string&)> CheckRestrictedSystemLogACL;

// The state of the shared log directory: whether ordinary accounts can append
// to the log and what lets them do more.
Inspection inspectSystemLog(const std::string& log_path);

// Creates the log's directory (0755, traversable) and secures it for every
// user's writers; creates the lock file and the log when missing.
Status EnsureSystemLogWritable(const std::string& log_path);

// "shared" or "restricted", as the log's marker says.
std::string LogAccessMode(const std::string& log_path);

// How long the switch waits for the log lock while it copies the family
// (tests shorten it).
inline std::chrono::milliseconds restrict_lock_wait{5000};

// The Windows form, over the Windows facilities of lib/sys/winsecurity and
// the descriptors of sysacl: the readers group is named by its SID, the
// marker is trusted by its owner and DACL, and copies take a held file's
// place by a rename with POSIX semantics, retried while it is shared-locked.
namespace windows {

// The readers group's SID ("the wispen-log group does not exist" when missing).
Result<std::string> DefaultReadersGroupSID();
extern std::function<Result<std::string>()> readersGroupSID;

// The user's profile directory; a log below it is a per-user log.
std::string DefaultUserProfile();
extern std::function<std::string()> UserProfile;

// The group id is not used on Windows.
Status RestrictSystemLog(const std::string& log_path, int64_t gid);
Status ShareSystemLog(const std::string& log_path);
Inspection CheckRestrictedSystemLogACL(const std::string& log_path);
Inspection inspectSystemLog(const std::string& log_path);
Status EnsureSystemLogWritable(const std::string& log_path);
bool RuntimeLogAccessRestricted(const std::string& log_path);
Status SetRuntimeLogAccess(const std::string& log_path, std::string_view mode);

// How long a copy keeps retrying to take the place of a file held open
// without delete sharing (tests shorten it).
inline std::chrono::milliseconds replace_retry_window{5000};

}  // namespace windows

}  // namespace wispen::endpoint::logswitch
