// File operations of the session collectors. Normally plain operating-system
// reads; while a process-wide confinement is active (the system-mode sweep over
// the console user's home), every read resolves through a handle on that home
// one component at a time without letting the kernel follow links, refuses
// anything that leaves the home, is not a regular file or directory, or (with
// an owner id) is not owned by that user, and counts the refusals. A refusal
// reads as a missing file. Depends on lib/errors and lib/sys only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::sessionfs {

// Status of a file as the operations report it.
struct FileInfo {
  std::string name;
  uint32_t mode = 0;  // st_mode: type and permission bits
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};
  int64_t uid = -1;
  bool IsDir() const;
  bool IsRegular() const;
  int64_t ModTimeUnixMS() const;
};

// One listed entry: its name and its own type bits (a link stays a link).
struct DirEntry {
  std::string name;
  uint32_t type = 0;
  bool IsDir() const;
};

// An open file, read-only.
struct File {
  sys::Fd fd;
  std::string path;
  Result<FileInfo> Stat() const;
  Result<std::string> ReadAll() const;
};

// One activation of confined reads.
class Confinement {
 public:
  Confinement(std::string home, sys::Fd root, int64_t uid, std::string snapshot_parent = "")
      : home_(std::move(home)),
        root_(std::move(root)),
        uid_(uid),
        scratch_parent_(std::move(snapshot_parent)) {}

  // Deactivates this confinement (when it is still the active one), deletes
  // its SQLite snapshots and closes the handle. The counts stay readable.
  void Release();
  // Deletes the copy of one store (nothing when there is none).
  void DropSnapshot(const std::string& store_path);
  // Deletes every copy and the snapshot directory. The oversized and
  // unstable lists are kept.
  void DropSnapshots();
  // Refusals since activation and the first 8 as "path: reason".
  std::pair<int64_t, std::vector<std::string>> Refused() const;

  const std::string& home() const { return home_; }
  int64_t uid() const { return uid_; }

  // Used by the operations below.
  int root() const { return root_.get(); }
  Error Refuse(std::string_view op, const std::string& path, const std::string& reason);

 private:
  std::string home_;
  sys::Fd root_;
  int64_t uid_;
  mutable std::mutex mu_;
  int64_t refused_ = 0;
  std::vector<std::string> examples_;

  // SQLite snapshots (snapshot.cc), guarded by mu_.
  friend struct SnapshotAccess;
  std::string scratch_parent_;
  std::string scratch_;
  std::map<std::string, std::string> snapshots_;
  std::vector<std::string> oversized_;
  std::set<std::string> unstable_;
};

// Called between the database copy and the WAL copy of a snapshot with the
// store path; does nothing by default. Tests change the store here.
void DefaultSnapshotCopyHook(const std::string& store_path);
extern std::function<void(const std::string&)> SnapshotCopyHook;

// Activates confined reads of `home` (trimmed, absolute, cleaned). `uid` of 0
// or more also refuses files (not directories) owned by anyone else, so a
// hard link planted in the store to a file of another account is not read; -1
// leaves owners unchecked. Errors: "confine session reads: home %q is not an
// absolute path", "confine session reads to %s: ...", "confine session reads:
// a confinement is already active". `snapshot_parent` is kept for SQLite
// snapshots.
Result<std::shared_ptr<Confinement>> Confine(const std::string& home, int64_t uid,
                                             const std::string& snapshot_parent = "");

// The path at which to open the SQLite store `store_path`. Unconfined: the
// path itself. Confined: a private copy of the database and its WAL in the
// confinement's snapshot directory, accepted only when the store did not
// change while it was copied and capped at 512 MiB together; refusals read
// as a missing file and are counted.
Result<std::string> SQLitePath(const std::string& store_path);
// True when the active confinement marked the store as changing during
// every copy attempt; false when unconfined.
bool SnapshotUnstable(const std::string& store_path);
// Deletes the active confinement's copy of the store (nothing unconfined).
void DropSnapshot(const std::string& store_path);
// Deletes every copy of the active confinement and its snapshot directory
// (nothing when unconfined).
void DropSnapshots();
// The stores refused as over the snapshot cap since the last call; the list
// is cleared. Empty when unconfined.
std::vector<std::string> TakeOversized();

// True while a confinement is active.
bool ConfinementActive();

// True while a confinement is active and `path` lies lexically in its home.
bool Confined(const std::string& path);

// Read-only open. Confined: refusals and missing files give a path error
// ("open PATH: file does not exist") that matches sys::ErrNotExist.
Result<File> Open(const std::string& path);
// Open, then anything but a regular file (a directory too) is the
// does-not-exist error, not counted.
Result<File> OpenOwned(const std::string& path);
// Open for a read of the file's bytes: after opening, a directory fails
// with "read PATH: is a directory" and anything else that is not a regular
// file (a device, FIFO or socket, also reached through a link) with "read
// PATH: not a regular file" (matching sys::ErrNotRegular), so that no reader
// blocks on it or reads without end. Never blocks while opening.
Result<File> OpenRegular(const std::string& path);
// The whole file, refused as OpenRegular refuses.
Result<std::string> ReadFile(const std::string& path);
// Entries sorted by name; confined, refused entries are dropped (and
// counted).
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// Status, following links (confined: only links that stay in the home).
Result<FileInfo> Stat(const std::string& path);

// Returned by a walk callback: skip this directory (or, for a file, the rest
// of its directory), or end the walk without error.
inline constexpr errors::Sentinel ErrSkipDir{"skip this directory"};
inline constexpr errors::Sentinel ErrSkipAll{"skip everything"};

// Called with the path, its entry (null when the start could not be read) and
// the error met there (null for none).
using WalkFunc =
    std::function<Status(const std::string& path, const DirEntry* entry, const Error* err)>;
// Lexical walk in name order; links are reported, never followed. Confined,
// refused entries are skipped without calling `fn`.
Status WalkDir(const std::string& start, const WalkFunc& fn);

// A regular file found by NewestFiles, with its status.
struct FoundFile {
  std::string path;
  FileInfo info;
};
// The regular files below `root` whose path and name `keep` accepts (links,
// folders and other kinds left out unopened; a folder or file that cannot be
// read is passed over), in walk order; past `max` of them, the `max` newest
// by modification time (then path), newest first.
std::vector<FoundFile> NewestFiles(
    const std::string& root, size_t max,
    const std::function<bool(const std::string& path, std::string_view name)>& keep);

// A folder a user names to select sessions by (a workspace, a working
// directory): trimmed, made absolute against the current directory when
// relative, and cleaned lexically. Blank gives "".
std::string CleanFolder(std::string_view path);
// A file path as a cursor file keys it: made absolute against the current
// directory when relative, and cleaned lexically. Empty stays empty; when
// the current directory cannot be read, the path comes back unchanged.
std::string AbsoluteClean(const std::string& path);

namespace detail {
// The active confinement, or null.
std::shared_ptr<Confinement> ActiveConfinement();
// The confined open with the given operation name.
Result<File> ConfinedOpen(Confinement& c, std::string_view op, const std::string& path);
// A missing file as the plain does-not-exist error; anything else refused.
Error Failed(Confinement& c, std::string_view op, const std::string& path, const Error& err);
// Lexical cleaning of a slash path.
std::string Clean(std::string_view path);
// The path relative to `home` ("." for the home itself), or nullopt outside.
std::optional<std::string> Rel(const std::string& home, const std::string& path);
// "L---------", "p---------", ... for a mode's type bits.
std::string TypeString(uint32_t mode);
}  // namespace detail

}  // namespace wispen::sessionfs
