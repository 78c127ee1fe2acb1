// The current account's entry in the password database, for programs that
// may be linked statically. Depends on nothing of ours beyond this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wispen::sys {

// The password database's entry for the effective user: its name and home
// folder, both "" when there is none. Looked up once per process. After
// FilesOnlyAccountLookup, an account that /etc/passwd does not list is asked
// of the system's own resolver through `getent passwd UID` (a child bounded
// to two seconds), so an account of a directory service keeps its name.
struct AccountEntry {
  std::string name;
  std::string home;
};
const AccountEntry& CurrentAccount();

// Makes CurrentAccount read /etc/passwd itself (FindPasswdEntry, the rules
// of the C library's files lookup) and ask getent for an account it lacks,
// never the C library's lookup, which would load the lookup modules the
// system names. For a statically linked program: those modules, built
// against the shared C library, crash it; such a program calls no C library
// account or group function (getpwuid, getgrnam, ...) of its own either.
// Call it first in main, before any thread starts.
void FilesOnlyAccountLookup();

// The entry of `uid` in the text of a password file, read as the C
// library's files lookup reads /etc/passwd: lines without their leading
// blanks; empty lines, comments ('#') and the "+"/"-" lines of the compat
// format never match; a line whose user or group id is no decimal number is
// passed over; the first line of `uid` wins; a missing home folder is "".
// nullopt when no line is the entry of `uid`.
std::optional<AccountEntry> FindPasswdEntry(std::string_view text, unsigned uid);

// One `getent passwd` line ("name:x:uid:gid:gecos:home:shell") when it is
// the entry of `uid`; nullopt otherwise.
std::optional<AccountEntry> ParseGetentPasswd(std::string_view line, unsigned uid);

}  // namespace wispen::sys
