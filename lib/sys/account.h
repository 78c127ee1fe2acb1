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

// Makes the C library look accounts and groups up in /etc/passwd and
// /etc/group only, never through the other lookup modules the system names.
// For a statically linked program: its C library would load those modules
// (built against the shared C library) into the process, which crashes it.
// Call it first in main, before any thread starts.
void FilesOnlyAccountLookup();

// One `getent passwd` line ("name:x:uid:gid:gecos:home:shell") when it is
// the entry of `uid`; nullopt otherwise.
std::optional<AccountEntry> ParseGetentPasswd(std::string_view line, unsigned uid);

}  // namespace wispen::sys
