// Platform facts the service layer asks about, and in-memory stand-ins for the
// Windows and macOS facilities this Linux build has no real form of: the
// platform value, the superuser test, the current account, the Windows
// Service Control Manager (scm.h) and the Task Scheduler's schtasks tool
// (schtasks.h). Each is a replaceable process-wide value so tests can answer
// as another platform would. Depends on lib/errors and lib/sys only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::sys::standin {

inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kDarwin = "darwin";
inline constexpr std::string_view kWindows = "windows";

// The platform the program behaves as: "linux" here; tests set "darwin" or
// "windows" to drive the code paths of those systems over the stand-ins.
std::string DefaultPlatform();
extern std::function<std::string()> Platform;

// Whether the process runs as the superuser (effective uid 0).
bool DefaultIsSuperuser();
extern std::function<bool()> IsSuperuser;

// The account the process runs as: on Windows a security identifier and a
// "DOMAIN\user" name; here the decimal uid and the login name.
struct Account {
  std::string id;
  std::string name;
};
Result<Account> DefaultCurrentAccount();
extern std::function<Result<Account>()> CurrentAccount;

}  // namespace wispen::sys::standin

namespace wispen::sys::standin {

// What an outside tool printed (standard output and standard error together)
// and how its run ended: no error, a start failure or "exit status N".
struct ToolOutput {
  std::string output;
  std::optional<Error> error;
};

}  // namespace wispen::sys::standin
