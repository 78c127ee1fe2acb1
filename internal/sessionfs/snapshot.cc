// SQLite snapshots for confined reads.
#include "internal/sessionfs/sessionfs.h"

namespace wispen::sessionfs {

Result<std::string> SQLitePath(const std::string& store_path) {
  if (!Confined(store_path)) return store_path;
  return errors::Wrap(Error(sys::ErrNotExist), "open {}", store_path);
}

bool SnapshotUnstable(const std::string&) { return false; }
void DropSnapshot(const std::string&) {}
std::vector<std::string> TakeOversized() { return {}; }

}  // namespace wispen::sessionfs
