// Routines shared by the access-control repairs: opening without following
// links, reading and writing descriptors through the same handle, and running
// work with the backup, restore and take-ownership privileges.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/sysacl/sysacl.h"

namespace wispen::runtimelog::sysacl::detail {

// An open path and what its file information says.
struct Opened {
  FileHandle handle;
  uint32_t attributes = 0;
  uint32_t links = 0;
  bool IsDir() const { return attributes & winsec::kFileAttributeDirectory; }
  bool IsLink() const { return attributes & winsec::kFileAttributeReparsePoint; }
};

// `dir` joined with `name`.
std::string JoinPath(std::string_view dir, std::string_view name);
// The last component of a path.
std::string BaseName(std::string_view path);
// The directory part of a path.
std::string DirName(std::string_view path);

// Opens the path itself (a link as a link) for reading and changing its
// descriptor; "open" or "stat" path errors.
Result<Opened> openNoFollow(const std::string& path);
// A real directory at `path`, created when missing, a link in its place
// removed; gives up after 3 changes under its feet.
Result<FileHandle> ensureRealDir(const std::string& path);
// The descriptor of a path and whether it is a link.
struct ReadResult {
  objectSecurity obj;
  bool link = false;
};
Result<ReadResult> readObject(const std::string& path);
Result<objectSecurity> objectFromHandle(winsec::Handle handle);
// Writes owner Administrators and the entries, protected or not.
Status setSecurity(winsec::Handle handle, bool is_protected, const std::vector<ACE>& aces);
// Writes the DACL alone; the owner stays.
Status setDACL(winsec::Handle handle, bool is_protected, const std::vector<ACE>& aces);
// Runs `work` on a thread of its own with the backup, restore and
// take-ownership privileges; the caller waits for its result.
Status withPrivileges(const std::function<Status()>& work);
// Cleaned, then lower-cased.
std::string normPath(std::string_view path);
std::set<std::string> skipSet(const std::vector<std::string>& paths);
// Repairs everything below `dir` whose descriptor has problems.
Status walkTree(const std::string& dir, const std::vector<ACE>& parent,
                const std::set<std::string>& skip);
// Gives every entry below `dir` what it inherits from `parent`; with a base
// name, family links and hard links are removed and the lock file protected.
Status resetRestricted(const std::string& dir, const std::vector<ACE>& parent,
                       std::string_view base);
Status resetUserPrivate(const std::string& dir, const std::vector<ACE>& parent);
// Writes a file through a protected temporary file and a rename.
Status writeProtectedFile(const std::string& path, std::string_view bytes, const std::string& sddl);
Result<std::string> currentUserSID();
// Removes a link or a file by path (a directory link with RemoveDirectory).
Status removeEntry(const std::string& path, bool directory);
// Sorted entry names of a directory.
Result<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace wispen::runtimelog::sysacl::detail
