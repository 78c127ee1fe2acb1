// Owner-only storage of secrets on POSIX systems: files that only their owner
// may read (mode 0600, written whole through a temporary file created
// exclusively beside the target) and directories that only their owner may
// enter (0700). The same operations as the access-list forms in sysacl.h,
// with file modes instead of DACLs. Depends only on lib/errors and lib/sys.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::sysacl::posix {

namespace fs = std::filesystem;

// Replaces `path` with `bytes` in a file that only its owner may open (the
// machine's administrator when a privileged process writes it). The file is
// created as ".<base>.<pid>.<n>.tmp" in the target's directory with mode 0600
// and O_EXCL (n from 0 to 16, stepping over names left by a crash), then
// renamed over the target, so the content is never readable by others and
// never seen half-written. On failure the target is unchanged and the
// temporary file is removed.
Status WriteSecretFile(const fs::path& path, std::string_view bytes);

// The same for a secret of the current user.
Status WriteUserSecretFile(const fs::path& path, std::string_view bytes);

// True when `path` is a regular file (not a link) that neither group nor
// others may read, write or execute. False when it cannot be examined.
bool IsSecretFile(const fs::path& path);

// Makes `dir` (created when missing; a link in its place is removed first)
// and everything below it owner-only: the folder itself owned by the
// process's user and 0700, directories below it 0700, files lose every
// group and other bit. Links below it are removed, files with more than one
// link are left alone. Every failure is reported, joined; the walk goes on.
Status DefaultSecureSecretDir(const fs::path& dir);
inline std::function<Status(const fs::path&)> SecureSecretDir = DefaultSecureSecretDir;

// The same for a directory of the current user's secrets.
Status SecureUserSecretDir(const fs::path& dir);

}  // namespace wispen::runtimelog::sysacl::posix
