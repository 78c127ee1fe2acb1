// SQLite snapshots for confined reads: a store read while a confinement is
// active is copied (with its WAL) into a private directory and opened there,
// so the reader never takes locks in, or writes beside, another user's
// database. A copy is kept only when the store did not change while it was
// copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionfs/sessionfs_detail.h"
#include "lib/sys/random.h"

namespace wispen::sessionfs {

namespace fs = std::filesystem;

struct SnapshotAccess {
  static std::mutex& Mu(Confinement& c) { return c.mu_; }
  static Confinement& Of(Confinement& c) { return c; }
  static std::string& Scratch(Confinement& c) { return c.scratch_; }
  static const std::string& Parent(Confinement& c) { return c.scratch_parent_; }
  static std::map<std::string, std::string>& Snapshots(Confinement& c) { return c.snapshots_; }
  static std::vector<std::string>& Oversized(Confinement& c) { return c.oversized_; }
  static std::set<std::string>& Unstable(Confinement& c) { return c.unstable_; }
};

namespace {

using A = SnapshotAccess;

constexpr int64_t kSnapshotCap = 536870912;
constexpr int kCopyAttempts = 4;
constexpr std::string_view kSnapshotPrefix = "wispen-backfill-sqlite-";
constexpr std::string_view kStorePrefix = "db-";
constexpr auto kStaleAge = std::chrono::hours(1);
constexpr errors::Sentinel ErrOverCap{"snapshot over the size limit"};

struct Fingerprint {
  int64_t db_size = 0;
  unsigned char db_counter[4] = {};
  bool wal_exists = false;
  unsigned char wal_header[32] = {};
  bool operator==(const Fingerprint& o) const {
    return db_size == o.db_size && std::memcmp(db_counter, o.db_counter, 4) == 0 &&
           wal_exists == o.wal_exists && std::memcmp(wal_header, o.wal_header, 32) == 0;
  }
};

std::string RandomSuffix() { return fmt::format("{:016x}", sys::ThreadRandom()); }

// Reads up to n bytes at `offset`; a short file leaves the rest as is.
Status ReadAt(int fd, unsigned char* buf, size_t n, off_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (got == 0) break;  // end of file: the remaining bytes stay zero
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<Fingerprint> TakeFingerprint(Confinement& c, const File& db, const std::string& store) {
  Fingerprint f;
  struct stat st;
  if (::fstat(db.fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", store);
  f.db_size = st.st_size;
  if (auto r = ReadAt(db.fd.get(), f.db_counter, 4, 24, store); !r) return r.error();
  auto wal = detail::ConfinedOpen(c, "open", store + "-wal");
  if (!wal) return f;
  f.wal_exists = true;
  if (auto r = ReadAt(wal->fd.get(), f.wal_header, 32, 0, store + "-wal"); !r) return r.error();
  return f;
}

// Copies at most `most` bytes of `src` into a new file at `dest` (0600,
// created exclusively). Returns the bytes copied.
Result<int64_t> CopyInto(const std::string& dest, int src, int64_t most) {
  sys::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return sys::ErrnoError(errno, "create", dest);
  int64_t copied = 0;
  off_t off = 0;
  char buf[65536];
  while (copied < most) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, most - copied));
    ssize_t n = ::pread(src, buf, want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      (void)out.Close(dest);
      return sys::ErrnoError(e, "read", dest);
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        (void)out.Close(dest);
        return sys::ErrnoError(e, "write", dest);
      }
      done += static_cast<size_t>(w);
    }
    copied += n;
    off += n;
  }
  if (auto st = out.Close(dest); !st) return st.error();
  return copied;
}

// The database then its WAL; the over-cap signal when more than the cap
// was copied together. Returns the bytes copied.
Result<int64_t> CopySnapshot(Confinement& c, const File& db, const std::string& store,
                             const std::string& copy, int64_t* copied_out) {
  auto db_bytes = CopyInto(copy, db.fd.get(), kSnapshotCap + 1);
  if (!db_bytes) return db_bytes.error();
  *copied_out = *db_bytes;
  if (*db_bytes > kSnapshotCap) return Error(ErrOverCap);
  SnapshotCopyHook(store);
  auto wal = detail::ConfinedOpen(c, "open", store + "-wal");
  if (!wal) return *db_bytes;
  int64_t room = kSnapshotCap - *db_bytes;
  auto wal_bytes = CopyInto(copy + "-wal", wal->fd.get(), room + 1);
  if (!wal_bytes) return wal_bytes.error();
  *copied_out = *db_bytes + *wal_bytes;
  if (*wal_bytes > room) return Error(ErrOverCap);
  return *db_bytes + *wal_bytes;
}

Error Oversize(Confinement& c, const std::string& store, int64_t size) {
  {
    std::lock_guard<std::mutex> lock(A::Mu(c));
    A::Oversized(c).push_back(store);
  }
  return c.Refuse("open", store,
                  fmt::format("{:.1f} MiB with its WAL, over the {:.1f} MiB a system backfill copies",
                              static_cast<double>(size) / 1048576.0,
                              static_cast<double>(kSnapshotCap) / 1048576.0));
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void RemoveStaleSnapshotDirs(const std::string& parent, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kSnapshotPrefix)) continue;
    std::error_code sec;
    auto st = fs::symlink_status(entry.path(), sec);
    if (sec || !fs::is_directory(st)) continue;
    auto mtime = fs::last_write_time(entry.path(), sec);
    if (sec) continue;
    if (now - mtime >= kStaleAge) RemoveAll(entry.path().string());
  }
}

Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return sys::ErrnoError(errno, "mkdir", path);
  return {};
}

// Under mu for the whole step.
Result<std::string> SnapshotDir(Confinement& c) {
  std::lock_guard<std::mutex> lock(A::Mu(c));
  if (!A::Scratch(c).empty()) return A::Scratch(c);
  std::string parent = A::Parent(c);
  if (!parent.empty()) {
    if (auto st = sys::MkdirAll(parent, 0700); !st) {
      return errors::Wrap(st.error(), "create SQLite snapshot directory");
    }
    RemoveStaleSnapshotDirs(parent, fs::file_time_type::clock::from_sys(sys::Now()));
  } else {
    parent = fs::temp_directory_path().string();
  }
  std::string dir = (fs::path(parent) / (std::string(kSnapshotPrefix) + RandomSuffix())).string();
  if (auto st = MakeDir(dir); !st) {
    return errors::Wrap(st.error(), "create SQLite snapshot directory");
  }
  A::Scratch(c) = dir;
  return dir;
}

using detail::BaseName;

Result<std::string> SnapshotSQLite(Confinement& c, const std::string& store) {
  {
    std::lock_guard<std::mutex> lock(A::Mu(c));
    auto it = A::Snapshots(c).find(store);
    if (it != A::Snapshots(c).end()) return it->second;
  }
  auto db = detail::ConfinedOpen(c, "open", store);
  if (!db) return db.error();
  auto info = db->Stat();
  if (!info) return info.error();
  if (info->IsDir()) return c.Refuse("open", store, "a directory, not a database");
  auto dir = SnapshotDir(c);
  if (!dir) return dir.error();
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    auto first = TakeFingerprint(c, *db, store);
    if (!first) return detail::Failed(c, "open", store, first.error());
    int64_t size = first->db_size;
    if (first->wal_exists) {
      if (auto wal = Stat(store + "-wal")) size += wal->size;
    }
    if (size > kSnapshotCap) return Oversize(c, store, size);
    std::string store_dir =
        (fs::path(*dir) / (std::string(kStorePrefix) + RandomSuffix())).string();
    if (auto st = MakeDir(store_dir); !st) return st.error();
    std::string copy = (fs::path(store_dir) / BaseName(store)).string();
    int64_t copied = 0;
    auto done = CopySnapshot(c, *db, store, copy, &copied);
    if (!done) {
      RemoveAll(store_dir);
      if (errors::Is(done.error(), ErrOverCap)) return Oversize(c, store, copied);
      return detail::Failed(c, "open", store, done.error());
    }
    auto second = TakeFingerprint(c, *db, store);
    if (second && *second == *first) {
      std::lock_guard<std::mutex> lock(A::Mu(c));
      A::Snapshots(c)[store] = copy;
      A::Unstable(c).erase(store);
      return copy;
    }
    RemoveAll(store_dir);
  }
  {
    std::lock_guard<std::mutex> lock(A::Mu(c));
    A::Unstable(c).insert(store);
  }
  return c.Refuse("open", store, "changed during every copy attempt");
}

}  // namespace

void DefaultSnapshotCopyHook(const std::string&) {}

Result<std::string> SQLitePath(const std::string& store_path) {
  auto c = detail::ActiveConfinement();
  if (!c) return store_path;
  return SnapshotSQLite(*c, store_path);
}

bool SnapshotUnstable(const std::string& store_path) {
  auto c = detail::ActiveConfinement();
  if (!c) return false;
  std::lock_guard<std::mutex> lock(A::Mu(*c));
  return A::Unstable(*c).count(store_path) > 0;
}

void DropSnapshot(const std::string& store_path) {
  if (auto c = detail::ActiveConfinement()) c->DropSnapshot(store_path);
}

void DropSnapshots() {
  if (auto c = detail::ActiveConfinement()) c->DropSnapshots();
}

std::vector<std::string> TakeOversized() {
  auto c = detail::ActiveConfinement();
  if (!c) return {};
  std::lock_guard<std::mutex> lock(A::Mu(*c));
  return std::exchange(A::Oversized(*c), {});
}

void Confinement::DropSnapshot(const std::string& store_path) {
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = snapshots_.find(store_path);
    if (it == snapshots_.end()) return;
    copy = it->second;
    snapshots_.erase(it);
  }
  RemoveAll(fs::path(copy).parent_path().string());
}

void Confinement::DropSnapshots() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dir = std::exchange(scratch_, std::string());
    snapshots_.clear();
  }
  if (!dir.empty()) RemoveAll(dir);
}

}  // namespace wispen::sessionfs
