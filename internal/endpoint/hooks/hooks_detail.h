// The settings-file hook map: the reader, editor and writer of JSON settings
// files whose top-level "hooks" object maps an event name to matcher groups of
// command entries. Every key the model does not know is kept. Internal to
// internal/endpoint/hooks and its tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::hooks::detail {

// Modelled members of a value in write order: key -> compact JSON text.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// One hook entry.
struct settingsHookRef {
  std::string Type;
  std::string Command;
  double Timeout = 0;
  std::string Shell;
  std::optional<bool> ShowOutput;
  // Any value reads; only true is true.
  bool IncludeMCPMetadata = false;
  // The entry's JSON text as read and its modelled members as read; absent
  // for entries the installers build.
  std::optional<std::string> raw;
  FieldList read_fields;
};

// One element of an event's list.
struct settingsHookGroup {
  std::string Matcher;
  std::vector<settingsHookRef> Hooks;
  // "hooks" was missing or null: written back as null.
  bool hooks_null = false;
  std::optional<std::string> raw;
  FieldList read_fields;
};

// An event's list; `null` keeps a null list as it was read.
struct settingsHookList {
  std::vector<settingsHookGroup> groups;
  bool null = false;
};

// One file in memory.
struct settingsHooksFile {
  // Every top-level key with its raw JSON text.
  std::map<std::string, std::string> values;
  std::map<std::string, settingsHookList> hooks;
};

// Reads the file (through links; a FIFO is refused). A missing file is an
// empty document. Syntax errors, a top level that is not an object and
// modelled members of the wrong JSON type fail.
Result<settingsHooksFile> readSettingsHooks(const std::filesystem::path& path);
// Parses settings text the same way.
Result<settingsHooksFile> parseSettingsHooks(std::string_view text);
// Decodes an event map (event -> list of groups) read with raw texts kept; a
// null map is empty.
Result<std::map<std::string, settingsHookList>> parseSettingsHookMap(const json::Value& hooks);
// An event's list as compact JSON ("null" for a null list left as read).
std::string encodeHookList(const settingsHookList& list);
// Two-space indent, keys in byte order, no final newline, "hooks" left out
// when no event remains; read groups and entries keep their unknown keys and,
// when unchanged, their text.
std::string marshal(const settingsHooksFile& file);

// The members of a group or entry as written from its current fields.
FieldList groupFields(const settingsHookGroup& group);
FieldList refFields(const settingsHookRef& ref);
// The compact JSON of a group or entry, through preserveUnmodelledJSON.
std::string encodeGroup(const settingsHookGroup& group);
std::string encodeRef(const settingsHookRef& ref);
// The raw object as read when the modelled members are unchanged, else that
// object with the changed members set or deleted (keys in byte order).
std::string preserveUnmodelledJSON(const std::string& raw, const FieldList& read,
                                   const FieldList& current);

bool isSettingsEndpointHookCommand(std::string_view command, std::string_view platform);
// The group without the platform's own entries, and whether any went.
std::pair<settingsHookGroup, bool> filterSettingsEndpointHooks(const settingsHookGroup& group,
                                                               std::string_view platform);
bool removeSettingsEndpointHooksFromLoaded(settingsHooksFile& file, std::string_view platform);
std::vector<settingsHookGroup> mergeSettingsEndpointHook(std::vector<settingsHookGroup> groups,
                                                         std::vector<settingsHookGroup> add);

// Event -> the groups to install; the platform's earlier own entries go first.
using GroupSet = std::vector<std::pair<std::string, std::vector<settingsHookGroup>>>;
Status installSettingsEndpointHookGroups(const std::filesystem::path& path,
                                         std::string_view platform, const GroupSet& groups);
Status installSettingsEndpointHooks(const std::filesystem::path& path, std::string_view platform,
                                    const std::vector<std::pair<std::string, settingsHookGroup>>& groups);
Result<bool> removeSettingsEndpointHooks(const std::filesystem::path& path,
                                         std::string_view platform);
bool isSettingsEndpointInstalledAt(const std::filesystem::path& path, std::string_view platform);

inline bool IsUser(const Level& level) { return level.empty() || level == kLevelUser; }

}  // namespace wispen::endpoint::hooks::detail
