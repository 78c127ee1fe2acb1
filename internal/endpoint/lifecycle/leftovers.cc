// What `endpoint uninstall` leaves after the lifecycle's own removals: the
// hook handler copy, and the endpoint's own state files it names.
#include <fmt/core.h>

#include <cstdint>
#include <filesystem>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::lifecycle {

void RemoveHookHandler(bool user_mode, bool hooks_left, UninstallReport& report) {
  const std::filesystem::path handler = hooks::endpointHookBinaryPath(user_mode);
  std::error_code ec;
  if (!std::filesystem::exists(handler, ec)) return;
  if (hooks_left) {
    report.Kept.push_back(handler.string() +
                          ": the hooks left in place still run it; remove them first");
    return;
  }
  if (std::filesystem::remove(handler, ec)) {
    report.Done.push_back("Removed the hook handler " + handler.string() + ".");
    std::filesystem::remove(handler.parent_path(), ec);  // only when empty
  } else {
    report.Kept.push_back(handler.string() + ": " + ec.message());
  }
}

void ReportOwnStateLeft(bool user_mode, UninstallReport& report) {
  const std::filesystem::path base = runtimelog::config::BaseDir(user_mode);
  int64_t files = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(base, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++files;
  }
  if (files > 0) {
    report.Kept.push_back(fmt::format(
        "{}: {} file(s) of Wispen's own state (session sync cursors, rule caches); they change "
        "nothing on this machine, and removing the folder forgets them",
        base.string(), files));
  }
}

}  // namespace wispen::endpoint::lifecycle
