// What `endpoint uninstall` leaves after the lifecycle's own removals: the
// hook handler copy, and the endpoint's own state files it names.
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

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

namespace {

// The regular files under `dir` that hold anything; empty ones (lock files)
// are not counted.
int64_t FilesWithContent(const std::filesystem::path& dir) {
  int64_t files = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec) && it->file_size(size_ec) > 0 && !size_ec) ++files;
  }
  return files;
}

}  // namespace

void ReportOwnStateLeft(bool user_mode, UninstallReport& report) {
  const std::filesystem::path base = runtimelog::config::BaseDir(user_mode);
  constexpr std::string_view kPurge = "`wispen endpoint uninstall --purge` removes";
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::path& entry : entries) {
    const std::string name = entry.filename().string();
    std::error_code type_ec;
    const auto status = std::filesystem::symlink_status(entry, type_ec);
    if (!std::filesystem::is_directory(status)) {
      report.Kept.push_back(fmt::format("{}: a file of Wispen's own; {} it", entry.string(), kPurge));
      continue;
    }
    const int64_t files = FilesWithContent(entry);
    if (files == 0) {
      // Folders left empty (or holding only lock files) are nothing to keep.
      std::error_code rm_ec;
      std::filesystem::remove_all(entry, rm_ec);
      if (rm_ec) report.Kept.push_back(entry.string() + ": " + rm_ec.message());
      continue;
    }
    std::string why;
    if (name == "rules") {
      why = fmt::format("the rule store and the caches made from it ({} file(s)); {} them", files,
                        kPurge);
    } else if (name == "spool") {
      why = fmt::format(
          "{} file(s) of hook events staged while the runtime log could not be written, in no "
          "log yet; a later install takes them in, {} them",
          files, kPurge);
    } else if (name == "state") {
      why = fmt::format("the session sync cursors of the kept log ({} file(s)); {} them", files,
                        kPurge);
    } else {
      why = fmt::format("{} file(s) of Wispen's own; {} them", files, kPurge);
    }
    report.Kept.push_back(entry.string() + ": " + why);
  }
  // A base folder with nothing left goes too.
  std::filesystem::remove(base, ec);
  if (user_mode) std::filesystem::remove(base.parent_path(), ec);
}

}  // namespace wispen::endpoint::lifecycle
