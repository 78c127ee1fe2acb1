// How session collectors open the SQLite stores that runtimes write: always
// read-only through a file URI carrying the collector's pragmas, on the path
// the confined-read layer chooses (the store itself, or a private snapshot
// while a system-mode sweep reads another user's home). Depends on
// lib/sqlite and internal/sessionfs; never opens a store for writing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::sessionsqlite {

// Opens `store_path` read-only with `pragmas` ("busy_timeout(1000)",
// "query_only(1)", ...) run in order on the connection before first use. The
// path first goes through sessionfs::SQLitePath; its refusal (a confined
// store that is missing, over the snapshot cap or never stable) and the
// driver's error come back unchanged for the caller to wrap.
Result<sqlite::Database> OpenSQLite(const std::string& store_path,
                                    const std::vector<std::string>& pragmas);

// Whether the store and the journal files SQLite opens beside it
// ("-wal", "-shm", "-journal") are regular files, stat-ed through the
// confined-read layer: a FIFO or device in their place would block the open
// or feed it without end. Missing journal files are fine; otherwise
// "PATH: not a regular file", or the stat's own error.
Status CheckRegularStore(const std::string& db_path);

// The column names of `table`; a missing table gives an empty set.
using sqlite::TableColumns;

}  // namespace wispen::sessionsqlite
