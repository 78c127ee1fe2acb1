// Private helpers of the hook handler shared by its files and its tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/logging/logging.h"
#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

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
// The same, moving the members of `add` (a diff's text is not copied).
void MergeSection(json::Value& fields, std::string_view key, json::Value&& add);
// A text as a POSIX shell single-quoted word.
std::string ShellQuote(std::string_view text);

// Runs `append` (one delivery of a line to the runtime log) with the run's
// deadline held off: a deadline that passes meanwhile ends the run as soon
// as it returns, so that a line waiting for the log's lock is written rather
// than lost.
Status WithDeadlineDeferred(const std::function<Status()>& append);

// The root flags of a command line as the command tree reads them: the
// last value given, or the flag's default.
struct RootFlags {
  std::string platform{runtimes::catalog::Platform(runtimes::catalog::FrameRuntime())};
  std::string log, config, cli;
};
// A hook call's command line that needs nothing of the command tree but the
// command it names and the root's flags.
struct PlainHookCall {
  std::string_view command;  // a hook command's name (never "version")
  RootFlags flags;
};
// The call when the line is plain: words that are root flags ("--name
// value" or "--name=value"), a hook command's name as the first other word,
// and any words after it. Anything else (help, a short or unknown flag, a
// flag without its value, "--", no command or another one) is the command
// tree's to read, report or refuse.
std::optional<PlainHookCall> ReadPlainHookCall(const std::vector<std::string>& args);
// Makes every call, plain or not, go through the command tree.
void SetPlainCallsTakeTheTreeForTesting(bool tree);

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

inline constexpr int64_t kRetainLimit = 4096;

// These helpers are called from some hundreds of places of the frame and the
// runtimes' mappings: defined once (detail.cc) rather than inline at each.
json::Value Str(std::string_view s);

json::Value Obj();

// Replies: the empty object, and an object of one member.
json::Value EmptyReply();
json::Value ObjectWith(const char* key, json::Value v);

std::string Lower(std::string_view s);

// ASCII letters lower-cased, other bytes as they are.
std::string AsciiLower(std::string_view s);

std::string Language(std::string_view path);

normalizedEvent Record(std::string action, std::string category, std::string severity,
                       std::string message, json::Value fields);

bool NonEmptyMap(const json::Value& fields, std::string_view key);

std::string First(const json::Value& payload, std::initializer_list<std::string_view> keys);

// The first non-empty text under one of `members` (a list, one per line).
std::string FirstOf(const json::Value& payload, std::string_view members);

// The same, then in the object under `extra` (when the runtime names one).
std::string FirstOrExtra(const json::Value& payload, std::string_view members,
                         std::string_view extra);

// The first non-empty text among the keys of an object.
std::string FirstText(const json::Value* o, std::initializer_list<std::string_view> keys);

bool HasObject(const json::Value& fields, std::string_view key);

inline const json::Value* Member(const json::Value* o, std::string_view key) {
  return o != nullptr && o->is_object() ? o->Find(key) : nullptr;
}

bool IsFailureEvent(std::string_view e);

}  // namespace wispen::hookhandler::detail
