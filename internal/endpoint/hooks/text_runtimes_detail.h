// Internals of the TOML hook installers that the runtimes' install folders
// and their tests reach; internal to internal/endpoint/hooks and the
// runtimes' install folders.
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

// ---- [[hooks]] blocks of a TOML file ----

// One [[hooks]] table: its event, matcher, command and timeout, the first
// two under the keys its family names.
struct tomlHookEntry {
  std::string Event;
  std::string Matcher;
  std::string Command;
  int64_t Timeout = 0;
  friend bool operator==(const tomlHookEntry&, const tomlHookEntry&) = default;
};

// What one runtime's dialect of the [[hooks]] file is.
struct tomlHookFamily {
  std::string displayName;
  std::string platform;
  // The line above the own blocks.
  std::string marker;
  // The keys of an entry's event and matcher.
  std::string_view event_key;
  std::string_view matcher_key;
  // What the runtime does with a file that does not parse, and what an
  // inline `hooks` array followed by blocks would leave, for the refusals.
  std::string_view unparsable;
  std::string_view refused_file;
  // Comment and blank lines after an own block's last setting belong to
  // what follows it and stay when the block goes.
  bool keep_notes_after_own_block = false;
  // The foreign entries a rewrite must keep are those of the decoded file,
  // rather than those read from the kept blocks' lines.
  bool kept_from_decoded = false;
  // The entries an install writes, in order, given the hook command's
  // prefix; a block holds its matcher line first where it has one.
  std::vector<tomlHookEntry> (*entries)(std::string_view prefix) = nullptr;
};

bool tomlHookHeader(std::string_view line);
int tomlCountHookHeaders(std::string_view text);
tomlHookEntry tomlEntryFromBlock(const tomlHookFamily& f, const std::vector<std::string>& lines);
std::vector<tomlHookEntry> tomlHookEntries(const tomlHookFamily& f, const json::Value& data);
struct stripped {
  std::string text;
  std::vector<tomlHookEntry> foreign;  // read from the kept blocks' lines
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
