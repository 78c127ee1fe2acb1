// Helpers shared by the hook-file runtimes; internal to
// internal/endpoint/hooks and its tests.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks::detail {

// The file's bytes, or nullopt when it does not exist (through links; a FIFO
// or folder is refused).
Result<std::optional<std::string>> readHookFile(const std::filesystem::path& path);
// Deletes the file; a missing file is an error like any other.
Status deleteHookFile(const std::filesystem::path& path);
// Parses one JSON value keeping every value's source text (and repeated keys
// as separate members, so a decoder lets the last one win).
Result<json::Value> parseKeepRaw(std::string_view text);
// "cannot read a JSON <kind> as <what>", a type error.
Error typeMismatch(json::Kind kind, std::string_view what);
// The parts of a hooks file read for an edit that keeps the user's text:
// each top-level member's JSON text goes into `values`, and the result is
// its "hooks" object, null when the document or its "hooks" is null or
// absent. A document that is not an object is a typeMismatch as `what`, a
// "hooks" that is not an object one as "\"hooks\" (an object)".
Result<const json::Value*> hooksObjectOf(const json::Value& doc, std::string_view what,
                                         std::map<std::string, std::string>& values);
// `s` in POSIX single quotes, a quote inside written as '\''.
std::string posixQuote(std::string_view s);
// The "command" text of an entry (exact key first, then any letter case, the
// last repeat winning); empty when the entry is not an object or its command
// is not text.
std::string entryCommand(const json::Value& entry);
// A path cleaned lexically: "." for "", no doubled or trailing separator.
std::string cleanPath(std::string_view path);
// Both non-empty and equal once cleaned, letter case included; links are not
// resolved.
bool sameFilePath(std::string_view a, std::string_view b);
// "<path> already defines a <event> hook Wispen did not write (<command>);
// Wispen owns that filename, so it will not overwrite it. <way out> and run
// the install again".
Error foreignOwnedFileError(const std::filesystem::path& path, std::string_view event,
                            std::string_view command, std::string_view way_out);

// "<path> already defines a hook Wispen did not write (<hook>); ...": the
// refusal of a runtime that merges every hook file of its folder to replace
// a file of the system's name that holds another's hook.
Error foreignHookError(const std::filesystem::path& path, std::string_view hook,
                       std::string_view runtime);

// The event and the command of the first entry of an event map (event ->
// groups, each group's `Hooks` entries, each entry's `Command`) whose command
// is an own hook line for `platform` when `own`, or is not one otherwise;
// nullopt when no entry is.
template <class EventMap>
std::optional<std::pair<std::string_view, std::string_view>> findHookEntry(
    const EventMap& events, std::string_view platform, bool own) {
  for (const auto& [event, groups] : events) {
    for (const auto& group : groups) {
      for (const auto& ref : group.Hooks) {
        if (morvellanobserve::hookcmd::IsEndpointHook(ref.Command, platform) == own) {
          return std::pair<std::string_view, std::string_view>(event, ref.Command);
        }
      }
    }
  }
  return std::nullopt;
}

// A hooks file read for an edit that keeps the user's text: each top-level
// member's JSON text, and each event's entries as the texts they were read
// as.
struct rawHookList {
  std::vector<std::string> entries;
  // Read as null and not changed since.
  bool null = false;
};
struct rawHooksFile {
  std::map<std::string, std::string> values;
  std::map<std::string, rawHookList> hooks;
};
// Parses such a file (hooksObjectOf under `what`); an event's value that is
// neither null nor a list is a typeMismatch as "a list" under
// "hooks.<event>".
Result<rawHooksFile> parseRawHooksFile(std::string_view text, std::string_view what);
// Reads it; a missing file is an empty one.
Result<rawHooksFile> readRawHooksFile(const std::filesystem::path& path, std::string_view what);
// The JSON text of the events' lists in key order; a list read as null and
// left empty is written as null when `keep_null`, else as an empty list.
std::string encodeRawHookLists(const std::map<std::string, rawHookList>& hooks, bool keep_null);

// Takes the entries `is_own` accepts (raw entry texts) out of each event's
// list, `entries` giving the list of an event's value: a list that loses
// every entry goes with its event, a list that was empty already stays.
// True when any entry went.
template <class EventMap, class EntriesOf, class IsOwn>
bool dropOwnEntries(EventMap& events, EntriesOf entries, IsOwn is_own) {
  bool dropped = false;
  for (auto it = events.begin(); it != events.end();) {
    std::vector<std::string>& list = entries(it->second);
    std::vector<std::string> kept;
    for (const std::string& entry : list) {
      if (!is_own(entry)) kept.push_back(entry);
    }
    if (kept.size() == list.size()) {
      ++it;
      continue;
    }
    dropped = true;
    if (kept.empty()) {
      it = events.erase(it);
    } else {
      list = std::move(kept);
      ++it;
    }
  }
  return dropped;
}

// What becomes of a hooks file once the system's entries went: deleted when
// it holds no member but "version" and "hooks" (`values`, each top-level
// member) and no event is left, else written back by `write`.
Status settleHooksFile(const std::filesystem::path& path,
                       const std::map<std::string, std::string>& values, bool no_events,
                       const std::function<Status()>& write);

// The uninstall of a file of raw hook entries: dropOwnEntries, then
// settleHooksFile when any went. True when something was taken out.
template <class EventMap, class EntriesOf, class IsOwn>
Result<bool> removeOwnEntries(const std::filesystem::path& path, EventMap& events,
                              const std::map<std::string, std::string>& values, EntriesOf entries,
                              IsOwn is_own, const std::function<Status()>& write) {
  if (!dropOwnEntries(events, entries, is_own)) return false;
  if (auto st = settleHooksFile(path, values, events.empty(), write); !st) return st.error();
  return true;
}

// Whether any event's list (`entries` giving it) holds an entry `is_own`
// accepts.
template <class EventMap, class EntriesOf, class IsOwn>
bool hasOwnEntry(const EventMap& events, EntriesOf entries, IsOwn is_own) {
  for (const auto& [event, value] : events) {
    for (const std::string& entry : entries(value)) {
      if (is_own(entry)) return true;
    }
  }
  return false;
}

}  // namespace wispen::endpoint::hooks::detail
