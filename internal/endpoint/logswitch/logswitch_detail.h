// Private helpers of the log switching: path pieces and
// the Linux form of the shared and the restricted log directory. The marker,
// the log kinds, the opening of family files and the log lock come from the
// shared event library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/logswitch/logswitch.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::logswitch::detail {

std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);
// One failure as it is, several joined.
Error JoinAll(std::vector<Error> failures);

// ---- the Linux form of the restricted log directory ----
// Sorted entry names of a directory opened without following a link.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// A real directory at `path` (created 0755 with its parents when missing; a
// link in its place removed), opened without following links.
Result<sys::Fd> ensureRealDir(const std::string& path);
// Directory 2750 root:gid, every plain file 0640 root:gid, the lock 0600
// root:root, subdirectories 2750 root:gid; links and hard-linked family files
// removed, other hard-linked files left alone.
Status SecureRestrictedLogDir(const std::string& dir, int64_t gid, const std::string& base);
// One plain file to 0640 root:gid.
Status ResetRestrictedFile(const std::string& path, int64_t gid);
// Everything below the directory back to shared modes: family files 0666,
// other files 0644, subdirectories 0755; the readers group handed back to root.
Status ResetLogDirToShared(const std::string& dir, const std::string& base, int64_t gid);
bool LooksRestricted(const std::string& dir, int64_t gid);
Inspection InspectRestrictedLogDir(const std::string& dir, const std::string& base, int64_t gid);
// Creates a new file: protected (the lock) 0600 root:root, else 0640 root:gid.
// An existing file fails with sys::ErrExist.
Result<sys::Fd> CreateRestrictedFile(const std::string& path, bool is_protected, int64_t gid);
// The problems of one object of a restricted directory.
std::vector<std::string> RestrictedProblems(const struct stat& st, int64_t gid, bool strict);
// The shared directory: 0755 root:root, family files 0666, links and
// hard-linked family files removed.
Status SecureLogDir(const std::string& dir, const std::string& base);
Inspection InspectLogDir(const std::string& dir, const std::string& base);
// Replaces the file by a fresh copy so old handles and other names keep the
// old file.
Status replaceByCopy(const std::string& path, bool is_protected, int64_t gid);

}  // namespace wispen::endpoint::logswitch::detail
