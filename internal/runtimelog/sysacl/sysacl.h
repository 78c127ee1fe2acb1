// Windows access control of the machine-wide endpoint folder: a small DACL
// model, the fixed DACL specifications of the system tree, the shared and the
// restricted log directory and of secret files, their SDDL text, inheritance,
// checks of existing descriptors, and repairs that open every path without
// following links. Works on the Windows security facilities of
// lib/sys/winsecurity; knows nothing of the log writer or the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sys/winsecurity/winsecurity.h"

namespace wispen::runtimelog::sysacl {

namespace winsec = sys::winsecurity;

// One access-control entry. Type 0 allows, 1 denies; lists read from disk may
// hold other types, whose SID is then empty.
struct ACE {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string SID;
  bool operator==(const ACE&) const = default;
};

// Inheritance bits of `ACE::Flags`.
inline constexpr uint8_t kOI = 0x01;  // OBJECT_INHERIT_ACE
inline constexpr uint8_t kCI = 0x02;  // CONTAINER_INHERIT_ACE
inline constexpr uint8_t kNP = 0x04;  // NO_PROPAGATE_INHERIT_ACE
inline constexpr uint8_t kIO = 0x08;  // INHERIT_ONLY_ACE
inline constexpr uint8_t kID = 0x10;  // INHERITED_ACE

// Masks the access specs grant.
inline constexpr uint32_t kFullControl = 0x1F01FF;
inline constexpr uint32_t kReadExecute = 0x1200A9;
inline constexpr uint32_t kReadWrite = 0x12019F;
inline constexpr uint32_t kGenericFileRead = 0x120089;
// Rights sets the checks look for.
inline constexpr uint32_t dirWriteRights = 0x530D0156;
inline constexpr uint32_t fileWriteRights = 0x530D0116;
inline constexpr uint32_t controlRights = 0x130D0000;

// What the checks read of one file or directory.
struct objectSecurity {
  std::string owner;         // empty when absent or unreadable
  bool noDACL = false;       // a null DACL: everyone may do everything
  bool isProtected = false;  // SE_DACL_PROTECTED
  std::vector<ACE> aces;
};

// What an object is, and so which rights an ordinary account must not hold.
enum ObjectKind : int {
  KindTreeDir = 0,
  KindTreeFile = 1,
  KindLogDir = 2,
  KindLogFile = 3,
};

// SYSTEM, Administrators and TrustedInstaller.
bool IsPrivilegedSID(std::string_view sid);

// The DACL of the system tree: SYSTEM and Administrators full control, Users
// read and execute, all inheritable. A fresh list on every call.
std::vector<ACE> TreeDACL();
// TreeDACL, then INTERACTIVE read and write on files created directly in the
// directory only.
std::vector<ACE> LogDirDACL();
// The entries a new child (a directory when `directory`) inherits from a parent.
std::vector<ACE> InheritedDACL(const std::vector<ACE>& parent, bool directory);
// The SDDL text: "O:" owner "D:" ["P"] "AI" and the entries. An empty owner
// gives a text starting "O:D:".
std::string SDDL(std::string_view owner, bool is_protected, const std::vector<ACE>& aces);
// Reads SDDL text into what the checks see ("D:NO_ACCESS_CONTROL" is a null
// DACL; a text without "D:" fails like a descriptor without a DACL).
Result<objectSecurity> ObjectFromSDDL(std::string_view sddl);

// The problem texts of one object; empty means acceptable. `isProtected` is
// not consulted.
std::vector<std::string> Problems(const objectSecurity& obj, ObjectKind kind);
// Whether ordinary accounts may append: with `new_files` the entries new files
// will inherit are judged, else those in force on the object itself.
bool CanAppend(const std::vector<ACE>& aces, bool no_dacl, bool new_files);
// Whether `name` belongs to the log family of base name `base` (the log, its
// ".lock" file and its numbered archives), without regard to case.
bool IsLogFamily(std::string_view name, std::string_view base);

// What an inspection found. `err` is set when it stopped early; `problems`
// then holds what was found so far.
struct Inspection {
  bool appendable = false;
  std::vector<std::string> problems;
  std::optional<Error> err;
};

// The state of the shared log directory and of its family members.
Inspection InspectLogDir(const std::string& dir, std::string_view base);
// Puts LogDirDACL on the directory and the inherited file descriptor on its
// family members; removes links and hard-linked family files. Privileged.
Status SecureLogDir(const std::string& dir, std::string_view base);
// Puts TreeDACL on `root` and repairs everything below it, except the listed
// paths. Privileged.
Status SecureSystemTree(const std::string& root, const std::vector<std::string>& skip);

// ---- Owner-only secret files and directories -------------------------------

// SYSTEM and Administrators full control, inheritable.
std::vector<ACE> SecretDirDACL();
// Replaces the file with one only SYSTEM and Administrators may open.
Status WriteSecretFile(const std::string& path, std::string_view bytes);
// The same with read access for `reader_sid`.
Status WriteReadableSecretFile(const std::string& path, std::string_view bytes,
                               std::string_view reader_sid);
// Gives an existing regular file the readable-secret DACL, protected, keeping
// its owner and contents. A directory or link: "%s is not a regular file".
Status SetReadableSecretFileDACL(const std::string& path, std::string_view reader_sid);
// True exactly when the DACL can be read, is protected and holds allow SYSTEM
// full control and allow Administrators full control, without flags, in that
// order and nothing else.
bool IsSecretFile(const std::string& path);
// Makes the directory and everything in it reachable by SYSTEM and
// Administrators only. Privileged. Replaceable.
Status DefaultSecureSecretDir(const std::string& dir);
extern std::function<Status(const std::string&)> SecureSecretDir;
// Replaces the file with one only the current user and SYSTEM may open.
Status WriteUserSecretFile(const std::string& path, std::string_view bytes);
// Makes the directory and everything in it reachable by the current user and
// SYSTEM only. Runs without extra privileges.
Status SecureUserSecretDir(const std::string& dir);

// ---- Restricted log directory ---------------------------------------------

// An open file made by CreateRestrictedFile; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(winsec::Handle h) : h_(h) {}
  FileHandle(FileHandle&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();
  winsec::Handle get() const { return h_; }
  explicit operator bool() const { return h_ != 0; }
  // Closes the handle, returning the close's failure.
  Status Close();

 private:
  winsec::Handle h_ = 0;
};

// SYSTEM and Administrators full control and, when `group_sid` is not empty,
// the group read and execute, all inheritable.
std::vector<ACE> RestrictedLogDirDACL(std::string_view group_sid);
// The problem texts of an object in a restricted log directory; `strict` (the
// lock file) lets the group hold nothing.
std::vector<std::string> RestrictedProblems(const objectSecurity& obj, std::string_view group_sid,
                                            bool strict);
// Whether the directory already carries a restricted DACL.
bool LooksRestricted(const std::string& dir, std::string_view group_sid);
// Everything in the directory that breaks the restriction.
Inspection InspectRestrictedLogDir(const std::string& dir, std::string_view base,
                                   std::string_view group_sid);
// Creates a new file for reading and writing. With `is_protected` it gets the
// protected SYSTEM and Administrators descriptor (the lock file), without it
// owner Administrators and the DACL the directory passes on. An existing file
// fails with the platform's "file exists" error (winsec::kErrorFileExists).
Result<FileHandle> CreateRestrictedFile(const std::string& path, bool is_protected);
// Protects the directory with RestrictedLogDirDACL and resets what is in it.
// Privileged.
Status SecureRestrictedLogDir(const std::string& dir, std::string_view group_sid,
                              std::string_view base);
// Gives one plain file the inherited restricted entries. Privileged.
Status ResetRestrictedFile(const std::string& path, std::string_view group_sid);
// Gives everything below the directory the shared log grants back (the
// directory's own DACL is left alone). Privileged.
Status ResetLogDirToShared(const std::string& dir);

}  // namespace wispen::runtimelog::sysacl
