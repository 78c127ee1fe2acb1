// What `endpoint uninstall` leaves after the lifecycle's own removals: the
// hook handler copy, the hook handler's own folders in ~/.wispen, and the
// endpoint's own state files it names.
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/runtimelog/config/config.h"
#include "runtimes/catalog/catalog.h"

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
      std::string why = "a file of Wispen's own";
      if (name.starts_with("history.db")) why = "the trace history store of the kept log";
      report.Kept.push_back(fmt::format("{}: {}; {} it", entry.string(), why, kPurge));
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
    } else if (name == "logs") {
      why = fmt::format("the runtime log and its archives ({} file(s)); {} them", files, kPurge);
    } else {
      why = fmt::format("{} file(s) of Wispen's own; {} them", files, kPurge);
    }
    report.Kept.push_back(entry.string() + ": " + why);
  }
  // A base folder with nothing left goes too.
  std::filesystem::remove(base, ec);
  if (user_mode) std::filesystem::remove(base.parent_path(), ec);
}

std::optional<std::filesystem::path> WispenHome() {
  std::filesystem::path home = runtimelog::config::UserBaseDir().parent_path();
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

std::vector<std::filesystem::path> HookStateDirs() {
  namespace catalog = runtimes::catalog;
  const std::optional<std::filesystem::path> home = WispenHome();
  if (!home) return {};
  std::set<std::string> names;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    names.emplace(catalog::HookStateDir(static_cast<catalog::Runtime>(i)));
  }
  std::vector<std::filesystem::path> out;
  for (const std::string& name : names) {
    if (!name.empty()) out.push_back(*home / name);
  }
  return out;
}

namespace {

// Whether `name` is one of the files the hook handler writes in its folder:
// the session state and its lock, the diagnostic log and its numbered
// archives, and the folder of per-session logs.
bool HookHandlerWrote(std::string_view name) {
  if (name == "state.json" || name == "state.json.lock" || name == "hooks.log" || name == "logs") {
    return true;
  }
  constexpr std::string_view kArchive = "hooks.log.";
  if (!name.starts_with(kArchive) || name.size() == kArchive.size()) return false;
  return std::all_of(name.begin() + kArchive.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHookStateDirName(std::string_view name) {
  for (const std::filesystem::path& dir : HookStateDirs()) {
    if (dir.filename() == name) return true;
  }
  return false;
}

}  // namespace

void RemoveHookState(bool keep_logs, UninstallReport& report) {
  if (keep_logs) return;
  for (const std::filesystem::path& dir : HookStateDirs()) {
    std::error_code ec;
    // A link in place of the folder is not followed: what it points to is
    // not ours to clear.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) continue;
    std::vector<std::filesystem::path> ours;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (HookHandlerWrote(it->path().filename().string())) ours.push_back(it->path());
    }
    if (ours.empty()) continue;
    std::sort(ours.begin(), ours.end());
    bool failed = false;
    for (const std::filesystem::path& path : ours) {
      std::error_code rm_ec;
      std::filesystem::remove_all(path, rm_ec);
      if (rm_ec) {
        failed = true;
        report.Kept.push_back(path.string() + ": " + rm_ec.message());
      }
    }
    std::filesystem::remove(dir, ec);  // only when empty
    if (!failed) {
      report.Done.push_back("Removed the hook handler's session state and logs in " + dir.string() +
                            ": they describe the log this removed.");
    }
  }
}

void ReportHomeStateLeft(bool keep_logs, UninstallReport& report) {
  const std::optional<std::filesystem::path> wispen_home = WispenHome();
  if (!wispen_home) return;
  const std::filesystem::path& home = *wispen_home;
  const std::filesystem::path base = runtimelog::config::UserBaseDir();
  constexpr std::string_view kPurge = "`wispen endpoint uninstall --purge` removes";
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != base.filename()) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::path& entry : entries) {
    const std::string name = entry.filename().string();
    std::error_code type_ec;
    const auto status = std::filesystem::symlink_status(entry, type_ec);
    if (!std::filesystem::is_directory(status)) {
      std::string why = "a file of Wispen's own";
      if (name == "profile.json") why = "your answers to the first-run questions";
      if (name.starts_with("telemetry.")) why = "the product analytics state";
      report.Kept.push_back(fmt::format("{}: {}; {} it", entry.string(), why, kPurge));
      continue;
    }
    const int64_t files = FilesWithContent(entry);
    if (files == 0) {
      std::error_code rm_ec;
      std::filesystem::remove_all(entry, rm_ec);
      if (rm_ec) report.Kept.push_back(entry.string() + ": " + rm_ec.message());
      continue;
    }
    std::string why;
    if (IsHookStateDirName(name)) {
      why = keep_logs ? fmt::format("the hook handler's session state and logs ({} file(s)), kept "
                                    "with the runtime log; {} them",
                                    files, kPurge)
                      : fmt::format("{} file(s) of Wispen's own beside the hook handler's; {} them",
                                    files, kPurge);
    } else if (name == "auth") {
      why = fmt::format("your Wispen sign-in ({} file(s)); {} it", files, kPurge);
    } else if (name == "mcp") {
      why = fmt::format("the cloud MCP connections you made ({} file(s)); {} them", files, kPurge);
    } else {
      why = fmt::format("{} file(s) of Wispen's own; {} them", files, kPurge);
    }
    report.Kept.push_back(entry.string() + ": " + why);
  }
  std::filesystem::remove(home, ec);  // only when empty
}

}  // namespace wispen::endpoint::lifecycle
