// Internals of the Kimi Code and Mistral Vibe installers that their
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
