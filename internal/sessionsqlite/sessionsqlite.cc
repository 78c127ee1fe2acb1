#include "internal/sessionsqlite/sessionsqlite.h"

#include <map>

#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsqlite {

Result<sqlite::Database> OpenSQLite(const std::string& store_path,
                                    const std::vector<std::string>& pragmas) {
  auto path = sessionfs::SQLitePath(store_path);
  if (!path) return path.error();
  std::map<std::string, std::vector<std::string>> query;
  query["mode"] = {"ro"};
  if (!pragmas.empty()) query["_pragma"] = pragmas;
  // The library takes "mode=ro" from the URI; the _pragma values, which it
  // ignores, are run on the connection by Open.
  return sqlite::Database::Open(sqlite::File(*path, query),
                                {.read_only = true, .create = false, .pragmas = pragmas});
}

Status CheckRegularStore(const std::string& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = db_path + suffix;
    auto info = sessionfs::Stat(path);
    if (!info) {
      if (*suffix != '\0' && errors::Is(info.error(), sys::ErrNotExist)) continue;
      return info.error();
    }
    if (!info->IsRegular()) return errors::Wrap(Error(sys::ErrNotRegular), "{}", path);
  }
  return {};
}

}  // namespace wispen::sessionsqlite
