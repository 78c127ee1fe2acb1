// Private helpers of the hook handler shared by its files and its tests.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/hookhandler/logging/logging.h"
#include "lib/json/value.h"

namespace wispen::hookhandler::detail {

// The object under `key` of an object, created (replacing a non-object)
// when missing.
json::Value& ObjectAt(json::Value& object, std::string_view key);
// The member at a dotted path of objects, or null.
const json::Value* Path(const json::Value& object, std::initializer_list<std::string_view> keys);
// The trimmed text at a path; "" for a missing or non-text value.
std::string TextAt(const json::Value& object, std::initializer_list<std::string_view> keys);
// The text under `key` when it is a non-empty text (untrimmed), else "".
std::string StringMember(const json::Value& object, std::string_view key);
// Merge without empties: entries of `add` replace those of the object under
// `key`; null and "" values are not added.
void MergeSection(json::Value& fields, std::string_view key, const json::Value& add);
// A text as a POSIX shell single-quoted word.
std::string ShellQuote(std::string_view text);

// The event map before the fields are merged over it.
json::Value BaseEndpointEvent(const logging::Logger& logger, std::string_view action,
                              std::string_view category, std::string_view severity,
                              std::string_view message, std::string_view fidelity);

// Whether the spool folder may be used: it and its three nearest ancestors
// are real folders (or, with `allow_missing`, not there yet), and
// "pending.jsonl", when present, is a regular file of at most 8 MiB.
bool SpoolPathIsReal(const std::filesystem::path& dir, bool allow_missing);
// Creates the spool root (0700) and its ".gitignore", or accepts an existing
// one that ignores everything and re-includes nothing.
bool EnsureSpoolGitignore(const std::filesystem::path& root);
// Adds "/<root relative to the repository>" to ".git/info/exclude" once.
void EnsureGitExclude(const std::filesystem::path& root);

inline constexpr std::string_view kSpoolGitignore =
    "# Wispen staged hook events here; never commit them.\n*\n";

}  // namespace wispen::hookhandler::detail
