// The local group whose members may read a restricted system log: creating it
// when missing, looking it up, adding accounts. The machine's group database
// is changed only through the system's own tools (groupadd and gpasswd here),
// run through a replaceable runner, and every name is checked before it
// reaches a command line. Knows nothing of the log itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::loggroup {

// The group the system uses for its log readers.
inline constexpr std::string_view kGroupName = "wispen-log";
inline constexpr std::string_view kGroupComment =
    "Accounts that may read the Wispen system runtime log";

// The failure of an outside tool. Its text is "command: cause: stderr", or
// "command: cause" when `Stderr` is empty.
struct toolError {
  std::string command;  // program path and arguments joined by blanks
  Error err;
  std::string Stderr;  // trimmed standard error of a tool that ran and failed
  Error AsError() const;
};

// What a tool run gave: standard output, and the failure when it failed.
struct ToolRun {
  std::string output;
  std::optional<toolError> failure;
};

// Runs `program` with `args` (never through a shell) under a 10-second
// deadline; a program that passes it is killed and reported as failed.
ToolRun DefaultRunTool(const std::string& program, const std::vector<std::string>& args);
extern std::function<ToolRun(const std::string&, const std::vector<std::string>&)> runTool;

// What a group lookup found. `gid` is the numeric group id (0 where the
// system has none); `sid` is the group's SID where the system has SIDs.
struct GroupInfo {
  int64_t gid = 0;
  std::string sid;
  bool exists = false;
};
// The local group database (getgrnam here). A missing group is no error.
Result<GroupInfo> DefaultLookupGroup(std::string_view name);
extern std::function<Result<GroupInfo>(std::string_view)> lookupGroup;

// The programs used to change the group database, found in the system
// directories. Replaceable so tests can point at their own.
Result<std::string> DefaultFindTool(std::string_view name);
extern std::function<Result<std::string>(std::string_view)> findTool;

// Makes sure the group exists: (group id, created).
struct Ensured {
  int64_t gid = 0;
  bool created = false;
};
Result<Ensured> DefaultEnsure(std::string_view name);
extern std::function<Result<Ensured>(std::string_view)> Ensure;

// (group id, exists).
Result<std::pair<int64_t, bool>> Lookup(std::string_view name);
// (SID text, exists); the SID is empty on systems without SIDs.
Result<std::pair<std::string, bool>> SID(std::string_view name);

// Adds an account to the group; an account already in it is success.
Status DefaultAddMember(std::string_view group, std::string_view account);
extern std::function<Status(std::string_view, std::string_view)> AddMember;

// "invalid group name %q" unless 1 to 32 bytes of ASCII letters, digits, ".",
// "_" or "-", not starting with "-".
Status validName(std::string_view name);
// "invalid account name %q" unless the name passes the account rules
// (letters, digits, marks, ".", "_", "-", "$", "@", blank, apostrophe, one
// inner backslash; no blank at either end of the name or of its parts).
Status validAccount(std::string_view name);

// The system error number in a failed net tool's standard error, with every
// occurrence of the account name (and of its part after a backslash) blanked
// out first; 0 when there is none or the failure has no standard error.
int netSystemError(const toolError* failure, std::string_view account);

// The Windows form, over the Windows facilities of lib/sys/winsecurity: the
// group is a local group ("COMPUTER\name", SID type alias) changed with the
// system's net.exe; group ids are always 0.
namespace windows {
Result<GroupInfo> lookupGroup(std::string_view name);
Result<Ensured> Ensure(std::string_view name);
Result<std::pair<std::string, bool>> SID(std::string_view name);
// An account that is already a member (system error 1378) is success.
Status AddMember(std::string_view group, std::string_view account);
}  // namespace windows

}  // namespace wispen::runtimelog::loggroup
