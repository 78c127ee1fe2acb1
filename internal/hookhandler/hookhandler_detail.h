// Private helpers of the hook handler shared by its files and its tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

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

inline json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

inline json::Value Obj() { return json::Value::Object(); }

// Replies: the empty object, and an object of one member.
inline json::Value EmptyReply() { return json::Value::Object(); }
inline json::Value ObjectWith(const char* key, json::Value v) {
  json::Value o = json::Value::Object();
  o.Set(key, std::move(v));
  return o;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ASCII letters lower-cased, other bytes as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string Language(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
}

inline normalizedEvent Record(std::string action, std::string category, std::string severity,
                              std::string message, json::Value fields) {
  return normalizedEvent{std::move(action), std::move(category), std::move(severity),
                         std::move(message), std::move(fields)};
}

inline bool NonEmptyMap(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.Find(key);
  return v != nullptr && v->is_object() && v->size() > 0;
}

inline std::string First(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = StringMember(payload, k);
    if (!v.empty()) return v;
  }
  return "";
}

// The first non-empty text under one of `members` (a list, one per line).
inline std::string FirstOf(const json::Value& payload, std::string_view members) {
  std::string v;
  runtimes::catalog::ForEachName(members, [&](std::string_view k) {
    if (v.empty()) v = StringMember(payload, k);
  });
  return v;
}

// The same, then in the object under `extra` (when the runtime names one).
inline std::string FirstOrExtra(const json::Value& payload, std::string_view members,
                                std::string_view extra) {
  std::string v = FirstOf(payload, members);
  if (!v.empty() || extra.empty()) return v;
  if (const json::Value* e = payload.Find(extra); e != nullptr && e->is_object()) {
    return FirstOf(*e, members);
  }
  return "";
}

// The first non-empty text among the keys of an object.
inline std::string FirstText(const json::Value* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return "";
  for (std::string_view k : keys) {
    std::string v = StringMember(*o, k);
    if (!v.empty()) return v;
  }
  return "";
}

inline bool HasObject(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.Find(key);
  return v != nullptr && v->is_object() && v->size() > 0;
}

inline const json::Value* Member(const json::Value* o, std::string_view key) {
  return o != nullptr && o->is_object() ? o->Find(key) : nullptr;
}

inline bool IsFailureEvent(std::string_view e) {
  return e == "PostToolUseFailure" || e == "postToolUseFailure" || e == "post_tool_use_failure";
}

}  // namespace wispen::hookhandler::detail
