// Internals of the Crush, Kimi Code and Mistral Vibe installers that their
// tests reach; internal to internal/endpoint/hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::hooks::detail {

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

// ---- Kimi Code and Mistral Vibe ----

// One [[hooks]] table: Kimi Code reads event/matcher/command/timeout,
// Mistral Vibe name/type/command/timeout (Event holds the type, Matcher the
// name).
struct tomlHookEntry {
  std::string Event;
  std::string Matcher;
  std::string Command;
  int64_t Timeout = 0;
  friend bool operator==(const tomlHookEntry&, const tomlHookEntry&) = default;
};

// The differences between the twins.
struct tomlHookFamily {
  std::string displayName;
  std::string platform;
  std::string marker;
  bool vibe = false;
};
const tomlHookFamily& kimiFamily();
const tomlHookFamily& vibeFamily();

bool tomlHookHeader(std::string_view line);
int tomlCountHookHeaders(std::string_view text);
tomlHookEntry tomlEntryFromBlock(const tomlHookFamily& f, const std::vector<std::string>& lines);
std::vector<tomlHookEntry> tomlHookEntries(const tomlHookFamily& f, const json::Value& data);
struct stripped {
  std::string text;
  std::vector<tomlHookEntry> foreign;  // Kimi Code: from the kept blocks' lines
};
stripped stripTomlHooks(const tomlHookFamily& f, std::string_view text);
Result<std::string> tomlBlock(const tomlHookFamily& f, const std::string& program,
                              const std::string& log_path, const std::string& config_path,
                              std::string_view le);
std::vector<tomlHookEntry> tomlExpectedEntries(const tomlHookFamily& f, const std::string& program,
                                               const std::string& log_path,
                                               const std::string& config_path);
Status verifyTomlRewrite(const tomlHookFamily& f, const std::filesystem::path& path,
                         std::string_view old_text, std::string_view new_text,
                         const std::vector<tomlHookEntry>& expected);
// The same check against old content already decoded.
Status verifyTomlRewriteOf(const tomlHookFamily& f, const std::filesystem::path& path,
                           const json::Value& old_data, std::string_view new_text,
                           const std::vector<tomlHookEntry>& expected);
Status installTomlHooks(const tomlHookFamily& f, const std::filesystem::path& path,
                        const std::string& program, const std::string& log_path,
                        const std::string& config_path);
Result<bool> removeTomlHooks(const tomlHookFamily& f, const std::filesystem::path& path);
bool isTomlInstalledAt(const tomlHookFamily& f, const std::filesystem::path& path);
// The fallback line ending for a text without any line break.
inline std::string_view kTomlFallbackLineEnding = "\n";

}  // namespace wispen::endpoint::hooks::detail
