// The files a program keeps its own state in (databases and their journals,
// cursors, saved views, caches, locks) opened as its log is: a final symbolic
// link is never followed, anything but a regular file is refused without
// being opened, and so is a file that neither this account nor root owns, so
// that a link planted in the state folder can neither redirect a write nor
// feed a read. Knows nothing of wispen; depends on lib/errors and lib/sys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::statefile {

namespace fs = std::filesystem;

// The identity of every refusal below.
inline constexpr errors::Sentinel ErrUnsafeStateFile{"unsafe state file"};

// Looks at `path` without following it. A missing path (or one below a
// missing folder) passes, as does a regular file owned by this account or by
// root, and, for root, one whose owner also owns its folder and alone may
// write there (an account's own state in a home root serves). Refused: a symbolic link ("state file
// PATH is a symbolic link, which is not followed"), anything else that is not a regular file
// ("state file PATH is not a regular file") and a file another account owns ("state file PATH is
// owned by uid N, not by this account"). Another lstat failure comes back as the system's error.
Status Check(const fs::path& path);

// Check of a SQLite database file and of the journal files the library opens
// beside it ("-wal", "-shm", "-journal"), in that order; the first refusal
// comes back.
Status CheckDatabase(const fs::path& path);

// Opens `path` with the open(2) `flags` (O_CREAT creates it with `mode`)
// after Check, adding O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, and
// checks the opened descriptor again, so a link or FIFO put in place between
// the look and the open is refused too; O_NONBLOCK is cleared afterwards. A
// missing file without O_CREAT fails with the system's error (matching
// sys::ErrNotExist).
Result<sys::Fd> Open(const fs::path& path, int flags, mode_t mode = 0600);

// Reads the whole file opened by Open; more than `max_bytes` fails with
// sys::ErrTooLarge. A missing file fails matching sys::ErrNotExist.
Result<std::string> Read(const fs::path& path, uint64_t max_bytes = UINT64_MAX);

}  // namespace wispen::statefile
