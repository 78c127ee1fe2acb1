// Crush's hooks: strict JSON spliced byte for byte under a lock, with dated
// backups and an atomic replace; Crush refuses to start on a file it cannot
// load, so every edit is verified before it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/text_runtimes.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::hooks {

// ---- Crush ----

// The status record: "state" is one of "absent", "installed", "stale",
// "modified", "unreadable", "read_failed"; the texts are left out when empty.
struct CrushStatus {
  bool Installed = false;
  std::string State;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string Message;
};
std::string EncodeCrushStatus(const CrushStatus& status);
inline constexpr std::string_view kCrushPathKey = "config_path";

// Installs into the user crush.json; the project level is refused.
Result<CrushStatus> InstallCrush(const Level& level, const std::string& log_path, bool user_mode);
Result<CrushStatus> UninstallCrush(const Level& level, const std::string& log_path, bool user_mode);
// Never fails: problems become the message.
CrushStatus CrushHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& CrushRuntime();
// The user crush.json.
Result<std::filesystem::path> CrushConfigPath();
// CRUSH_GLOBAL_CONFIG (trimmed) as the folder itself, else XDG_CONFIG_HOME
// (trimmed)/crush, else <home>/.config/crush.
std::filesystem::path CrushConfigDirForHome(const std::string& home);
Result<std::filesystem::path> crushConfigPath(const Level& level);

// How long an edit waits for another holder of crush.json.lock; replaceable
// in tests.
inline std::chrono::milliseconds crushLockWait{5000};

// Internals its tests reach.
namespace detail {

// ---- Crush ----

// One hook entry under its (canonical) event.
struct crushHook {
  std::string Event;
  std::string Name;
  std::string Command;
  int64_t Timeout = 0;
};

enum class crushState { kAbsent, kInstalled, kStale, kModified, kUnreadable, kReadFailed };
std::string_view crushStateName(crushState state);

// Event names without underscores, lower-cased; the first canonical name
// with the same key, else the name itself.
std::string crushEventKey(std::string_view event);
std::string crushCanonicalEvent(std::string_view event);
// The twelve entries this install writes, in table order.
std::vector<crushHook> crushWantedHooks(const std::string& program, const std::string& log_path,
                                        const std::string& config_path);
// The strict check and decode of crush.json (only white space: an empty
// object); the error is the cause for the unreadable-config error.
Result<json::Value> decodeCrushConfig(std::string_view bytes);
std::vector<crushHook> crushWispenHooks(const json::Value& top);
json::Value withoutCrushWispen(const json::Value& top);
bool sameCrushHooks(const std::vector<crushHook>& a, const std::vector<crushHook>& b);
// The text without its first own entry, or nullopt when it has none.
std::optional<std::string> removeOneCrushEntry(std::string_view bytes);
std::string addCrushEntries(std::string bytes, const std::vector<crushHook>& wanted);
Status verifyCrushEdit(const json::Value& old_top, std::string_view new_bytes,
                       const std::vector<crushHook>& wanted);
// The old text with its own entries replaced by `wanted` (none: removed),
// verified; an undecodable text fails with the unreadable-config error
// naming `path`.
Result<std::string> spliceCrushHooks(std::string_view old_bytes,
                                     const std::vector<crushHook>& wanted,
                                     const std::filesystem::path& path);
// (old bytes, configured path) -> new bytes.
using crushEdit =
    std::function<Result<std::string>(std::string_view, const std::filesystem::path&)>;
// Lock, resolve links, read, edit, back up and replace; true when written.
Result<bool> editCrushConfig(const std::filesystem::path& path, const crushEdit& edit);
crushState classifyCrushConfig(const Result<std::string>& read,
                               const std::vector<crushHook>& wanted);
// "20250102T030405Z".
std::string crushBackupStamp(std::chrono::system_clock::time_point now);
Status backupCrushConfig(const std::filesystem::path& target, std::string_view old_bytes);
void pruneCrushBackups(const std::filesystem::path& target);
Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes, uint32_t mode);

}  // namespace detail

}  // namespace wispen::endpoint::hooks
