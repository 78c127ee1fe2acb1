// An in-memory stand-in for the Windows file-security facilities: SIDs, access
// entries and DACLs, security descriptors and their SDDL text, a store of
// files and directories opened by handle (links opened as themselves), rename
// by handle, inheritance onto new children, local accounts, and privilege and
// impersonation calls. It answers as the platform would and records what was
// touched so tests can assert on it. Depends only on lib/errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::sys::winsecurity {

// Well-known SIDs in string form.
inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "S-1-5-32-545";
inline constexpr std::string_view kSidInteractive = "S-1-5-4";
inline constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";
inline constexpr std::string_view kSidCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kSidCreatorGroup = "S-1-3-1";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// System error codes the stand-in answers with (the Errno() of its errors).
inline constexpr int kErrorInvalidFunction = 1;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDirNotEmpty = 145;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorNoneMapped = 1332;
inline constexpr int kErrorInvalidSid = 1337;
inline constexpr int kErrorInvalidAcl = 1336;
inline constexpr int kErrorObjectNotFound = 4312;
inline constexpr int kErrorNotAllAssigned = 1300;

// An error carrying a system error code: "op path: text" (path may be empty).
Error WinError(int code, std::string_view op, std::string_view path = {});
// The system error code anywhere in the chain, or 0.
int CodeOf(const Error& err);
// True when the error says the object does not exist (file or path not found).
bool IsNotFound(const Error& err);

// Access-entry types and flags as stored in a DACL.
inline constexpr uint8_t kAccessAllowedAceType = 0;
inline constexpr uint8_t kAccessDeniedAceType = 1;
inline constexpr uint8_t kSystemAuditAceType = 2;
inline constexpr uint8_t kAccessAllowedObjectAceType = 5;
inline constexpr uint8_t kObjectInheritAce = 0x01;
inline constexpr uint8_t kContainerInheritAce = 0x02;
inline constexpr uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr uint8_t kInheritOnlyAce = 0x08;
inline constexpr uint8_t kInheritedAce = 0x10;

// Control bits of a descriptor.
inline constexpr uint16_t kSeDaclAutoInherited = 0x0400;
inline constexpr uint16_t kSeDaclProtected = 0x1000;

// Security-information selectors.
inline constexpr uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr uint32_t kDaclSecurityInformation = 0x4;
inline constexpr uint32_t kProtectedDaclSecurityInformation = 0x80000000;
inline constexpr uint32_t kUnprotectedDaclSecurityInformation = 0x20000000;

// Access rights used to open objects.
inline constexpr uint32_t kDelete = 0x00010000;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kWriteDac = 0x00040000;
inline constexpr uint32_t kWriteOwner = 0x00080000;
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileWriteData = 0x2;
inline constexpr uint32_t kFileAppendData = 0x4;
inline constexpr uint32_t kFileReadAttributes = 0x80;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;

inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// Rename flags for the extended rename information class.
inline constexpr uint32_t kFileRenameFlagReplaceIfExists = 0x1;
inline constexpr uint32_t kFileRenameFlagPosixSemantics = 0x2;

// One access-control entry. `sid` is filled for allow and deny entries only.
struct Ace {
  uint8_t type = kAccessAllowedAceType;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

// A security descriptor: owner (empty when absent), the DACL (absent, null,
// or a list of entries) and the control word.
struct SecurityDescriptor {
  std::string owner;
  bool dacl_present = false;
  bool dacl_null = false;
  uint16_t control = 0;
  std::vector<Ace> dacl;
};

// Converts SDDL text (revision 1) to a descriptor. Understands "O:", "D:"
// with the flags "P", "AI", "AR", the null DACL "NO_ACCESS_CONTROL", entries
// "(A|D;flags;mask;;;sid)" with masks in hexadecimal or decimal and SIDs in
// string form or as the aliases SY, BA, BU, IU, AU, WD, CO, CG. Anything else
// fails with ERROR_INVALID_PARAMETER.
Result<SecurityDescriptor> ParseSddl(std::string_view sddl);
// Renders a descriptor as SDDL: "O:owner" when there is an owner, "D:" with
// "P" and "AI" from the control word and every entry, masks in lower-case
// hexadecimal; a null DACL renders as "D:NO_ACCESS_CONTROL".
std::string FormatSddl(const SecurityDescriptor& sd);

// The entries a new child inherits from a parent DACL, as the platform
// computes them when a file or directory is created without its own DACL.
std::vector<Ace> InheritFrom(const std::vector<Ace>& parent, bool child_is_directory);

using Handle = uint64_t;

enum class Disposition { kOpenExisting, kCreateNew, kOpenAlways };

struct CreateOptions {
  uint32_t access = 0;
  uint32_t share = 0;
  Disposition disposition = Disposition::kOpenExisting;
  bool backup_semantics = false;    // lets directories open
  bool open_reparse_point = false;  // opens a link as itself
  // For new files: the descriptor given at creation. Its DACL, when present,
  // is used as it stands; otherwise the DACL is inherited from the parent.
  std::optional<SecurityDescriptor> security;
};

struct FileInformation {
  uint32_t attributes = 0;
  uint32_t links = 0;
};

// The in-memory machine: a file system with security descriptors, local
// accounts and the calling thread's token. Paths use "/" or "\" separators
// and compare without regard to case, as on the platform. Thread-safe.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // File system.
  Result<Handle> CreateFile(std::string_view path, const CreateOptions& options);
  Status CloseHandle(Handle handle);
  Result<FileInformation> GetFileInformationByHandle(Handle handle);
  Result<SecurityDescriptor> GetSecurityInfo(Handle handle, uint32_t info);
  Status SetKernelObjectSecurity(Handle handle, uint32_t info, const SecurityDescriptor& sd);
  // FILE_RENAME_INFO through the extended class: the handle needs DELETE.
  Status SetFileRenameInfoEx(Handle handle, std::string_view target, uint32_t flags);
  Status MoveFileReplacing(std::string_view from, std::string_view to);
  Status WriteFile(Handle handle, std::string_view bytes);
  Result<std::string> ReadFile(Handle handle, size_t max_bytes);
  Status FlushFileBuffers(Handle handle);
  // Whole-file locks held per handle (closing the handle releases them). Only
  // the non-blocking form exists here: contention fails at once with
  // ERROR_LOCK_VIOLATION.
  Status LockFileExclusiveImmediately(Handle handle);
  Status UnlockFile(Handle handle);
  // Removes a file or a link itself (never what it points to).
  Status DeleteFile(std::string_view path);
  // Removes an empty directory or a directory link itself.
  Status RemoveDirectory(std::string_view path);
  Status CreateDirectory(std::string_view path);
  // The entry names of a directory in store order (sorted without case).
  Result<std::vector<std::string>> ListDirectory(std::string_view path);

  // Set-up helpers for tests (not platform calls).
  Status MakeDirectories(std::string_view path);
  Status PutFile(std::string_view path, std::string_view bytes,
                 std::optional<std::string_view> sddl = std::nullopt);
  Status PutSecurity(std::string_view path, std::string_view sddl);
  Status MakeSymlink(std::string_view path, std::string_view target, bool directory);
  Status MakeHardLink(std::string_view new_path, std::string_view existing);
  // The SDDL of a path (not following links), or an error.
  Result<std::string> SddlOf(std::string_view path);
  Result<std::string> ContentsOf(std::string_view path);
  bool Exists(std::string_view path);
  bool IsLink(std::string_view path);

  // Accounts.
  std::string CurrentUserSid();
  void SetCurrentUserSid(std::string sid);
  // The owner of objects created without one (the current user unless set;
  // an elevated administrator's token gives Administrators).
  void SetDefaultOwner(std::string sid);
  std::string ComputerName();
  // The system directory, where the system's own tools live.
  std::string SystemDirectory();
  // Adds or replaces a local account with its SID and SID type (1 user, 4 alias).
  void AddAccount(std::string name, std::string sid, int sid_type);
  // Looks up "COMPUTER\name"; ERROR_NONE_MAPPED when missing.
  Result<std::pair<std::string, int>> LookupAccountName(std::string_view name);

  // Tokens and privileges of the calling thread.
  Status ImpersonateSelf();
  Result<Handle> OpenThreadToken();
  Status AdjustTokenPrivilege(Handle token, std::string_view privilege);
  Status RevertToSelf();
  // True when the calling thread is impersonating.
  bool Impersonating();
  // Privileges enabled on the calling thread's impersonation token.
  std::vector<std::string> EnabledPrivileges();
  // The process's own access token (closed with CloseHandle) and whether it
  // is elevated. The failure of "OpenProcessToken" can be injected.
  Result<Handle> OpenProcessToken();
  Result<bool> GetTokenElevation(Handle token);
  // Set-up: whether the process token is elevated (it is not by default).
  void SetProcessElevated(bool elevated);
  // The number of open token handles.
  size_t OpenTokens();

  // Recording and failure injection.
  // Every platform call that touched an object, one line each, such as
  // "SetKernelObjectSecurity C:/x O:...D:..." or "DeleteFile C:/x/y".
  std::vector<std::string> Calls();
  void ClearCalls();
  // The next `times` calls of operation `op` ("CreateFile", "SetKernelObjectSecurity",
  // "GetSecurityInfo", "DeleteFile", "ListDirectory", "Rename", "ImpersonateSelf",
  // "RevertToSelf", ...) on `path` (empty: any path) fail with `code`.
  void FailOn(std::string op, std::string path, int code, int times = 1);
  // Calls the hook after every successful call of `op` ("CreateFile",
  // "DeleteFile" or "RemoveDirectory") on `path`, with the machine unlocked
  // (tests use it to swap an entry under the caller's feet).
  void After(std::string op, std::string path, std::function<void(Machine&)> hook);
  // The number of open handles.
  size_t OpenHandles();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The machine the process sees. Tests install their own with `ScopedMachine`.
Machine& Current();

// Makes a fresh machine current for the guard's lifetime.
class ScopedMachine {
 public:
  ScopedMachine();
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;
  Machine& machine() { return *machine_; }

 private:
  std::unique_ptr<Machine> machine_;
  Machine* saved_;
};

}  // namespace wispen::sys::winsecurity
