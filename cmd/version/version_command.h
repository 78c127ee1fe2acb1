// The release check behind `wispen version check`, `version --check` and
// the hidden `version refresh`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/version.h"
#include "internal/updatecheck/updatecheck.h"
#include "lib/cli/cli.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// Replaceable facts of the running program.
extern std::function<std::string()> runningVersion;
extern std::function<updatecheck::Checker(std::string_view)> versionChecker;
extern sys::Clock versionNow;
// The install kind ("homebrew", "system_pkg" or "other") and the resolved
// executable path of this install; replaceable.
std::pair<std::string, std::string> defaultDetectInstall();
extern std::function<std::pair<std::string, std::string>()> detectInstall;

// Starts `<this executable> version refresh` detached (new session, no
// standard streams) without waiting for it; replaceable.
void defaultStartDetachedRefresh();
extern std::function<void()> startDetachedRefresh;

// update-check.json in the per-user base directory.
std::string updateCachePath();
// The update advice for an install kind.
void printUpdateAdvice(cli::Writer& out, std::string_view kind, std::string_view install_path,
                       std::string_view release_page);
// One check for the running version, folded into the update cache when the
// version is a release version.
std::pair<updatecheck::CheckResult, std::optional<Error>> checkAndRecord(cli::Command& c);

}  // namespace wispen::cmd
