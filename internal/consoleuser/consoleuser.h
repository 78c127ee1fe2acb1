// The person at the machine's console and the accounts a system-mode repair
// acts for: who is logged in (never root), explicitly named accounts, and
// running a function with the process environment pointing at another
// user's profile. Used by the system-mode session sweep and the console-user
// repairs. Depends on internal/osuser, lib/errors and lib/sys only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/osuser/osuser.h"
#include "lib/errors/errors.h"

namespace wispen::consoleuser {

// A console-user answer: Found false (and no error) means nobody to act for.
struct ConsoleUser {
  std::string Username;
  std::string HomeDir;
  bool Found = false;
};

struct consoleUserInfo {
  std::string Username;
  std::string HomeDir;
};

// Here: the ACTIVE_UID of the first seat as the login manager records it.
// No seat file, no active uid, uid 0, or an account without an existing home
// directory is "not found"; an unreadable seat file or a uid with no account
// is an error. On Windows (the platform stand-in) the user of the active
// console session's token. Replaceable.
Result<ConsoleUser> defaultActiveConsoleUser();
extern std::function<Result<ConsoleUser>()> activeConsoleUser;
// The seat file the default reads; replaceable in tests.
extern std::function<std::string()> consoleSeatPath;

// activeConsoleUser as a list: empty when not found, else one entry; its
// error as is. Replaceable.
Result<std::vector<consoleUserInfo>> defaultActiveConsoleUsers();
extern std::function<Result<std::vector<consoleUserInfo>>()> activeConsoleUsers;

// An explicitly named account: the trimmed name looked up through
// lookupAccount. An empty name, "root", a failed lookup, uid 0, a home that
// is empty, "/", "/nonexistent" or cannot be examined: not found. Never an
// error.
Result<ConsoleUser> resolveConsoleUser(std::string_view name);
extern std::function<Result<ConsoleUser>(std::string_view)> resolveConfigAccount;
extern std::function<Result<osuser::Account>(std::string_view)> lookupAccount;

// The variables that make user-level paths resolve under a home, in order;
// a pair without a value is removed. Here: HOME, and the XDG base-directory
// variables removed so they fall back under HOME. On Windows: HOME,
// USERPROFILE, APPDATA and LOCALAPPDATA.
std::vector<std::pair<std::string, std::optional<std::string>>> profileEnvironment(
    const std::string& home);

// Sets the profile environment of a home for its lifetime and puts back
// every variable it touched (removing those that were unset) when it ends,
// also when the scope is left by an exception.
class ScopedProfile {
 public:
  explicit ScopedProfile(const std::string& home);
  ~ScopedProfile();
  ScopedProfile(const ScopedProfile&) = delete;
  ScopedProfile& operator=(const ScopedProfile&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `fn` inside the profile environment of `home` and returns what it
// returned. It changes the whole process's environment: call it only when no
// other thread reads the environment, and never nest it.
template <class F>
auto withUserHome(const std::string& home, F&& fn) -> decltype(fn()) {
  ScopedProfile profile(home);
  return fn();
}

}  // namespace wispen::consoleuser
