// `wispen endpoint sentinel forwarder`: install, status, remove and the
// hidden reconcile of the Microsoft Sentinel forwarder, a system service
// that runs Vector to send the runtime log to a Log Analytics workspace.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/endpoint/sentinel/sentinel.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The `forwarder` group with install, status, remove and reconcile.
std::unique_ptr<cli::Command> newSentinelForwarderCommand();

// The refusal of install ("installing"), remove ("removing") and reconcile
// ("reconciling") before anything is read or changed: user mode, or a
// process without system privileges.
errors::Status requireSystemForwarder(const std::string& verb);

// One value from standard input: at most 65,536 bytes read, every trailing
// carriage return and line feed removed; "nothing on stdin" when empty.
Result<std::string> readStdinSecret(int fd);

// The status line of the forwarder, as `endpoint status` prints it.
std::string sentinelForwarderStatusLine(const endpoint::sentinel::Status& s);

// Replaceable: the four operations the commands call.
inline std::function<Result<endpoint::sentinel::InstallResult>(
    const endpoint::sentinel::InstallOptions&)>
    sentinelInstall = [](const endpoint::sentinel::InstallOptions& o) {
      return endpoint::sentinel::Install(o);
    };
inline std::function<errors::Status(bool)> sentinelRemove = [](bool keep) {
  return endpoint::sentinel::Remove(keep);
};
inline std::function<Result<endpoint::sentinel::ReconcileResult>(const std::string&, bool, bool)>
    sentinelReconcile = [](const std::string& log, bool restart, bool no_start) {
      return endpoint::sentinel::Reconcile(log, restart, no_start);
    };
inline std::function<endpoint::sentinel::Status()> sentinelReadStatus = [] {
  return endpoint::sentinel::ReadStatus();
};

}  // namespace wispen::cmd
