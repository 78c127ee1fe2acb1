// OpenHands: hooks.json maps event names to matcher groups, at its top level
// or under "hooks". OpenHands rejects the whole file over an event name it
// does not know or one event under both of its spellings, so the names are
// checked before anything is written.
#include "runtimes/openhands/install/openhands.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

constexpr std::string_view kOpenHandsName = "OpenHands";
constexpr std::string_view kOpenHandsPlatform = "openhands";

struct EventRow {
  const char* first;
  const char* second;
  const char* word;
  int64_t timeout;
};
constexpr EventRow kRows[] = {
    {"session_start", "SessionStart", "session-start", 10},
    {"user_prompt_submit", "UserPromptSubmit", "prompt-submit", 30},
    {"pre_tool_use", "PreToolUse", "pre-tool", 10},
    {"post_tool_use", "PostToolUse", "post-tool", 10},
    {"stop", "Stop", "stop", 45},
    {"session_end", "SessionEnd", "session-end", 45},
};

struct openHandsHookGroup {
  // The group as read (absent for new groups) and whether its entries changed.
  std::string raw;
  bool changed = false;
  std::string Matcher;
  std::vector<std::string> Hooks;
};

struct openHandsFile {
  bool wrapped = false;
  // Wrapped shape: the top-level members besides "hooks", kept as read.
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<openHandsHookGroup>> events;
};

Result<openHandsHookGroup> decodeGroup(const json::Value& v) {
  if (!v.is_object()) return detail::typeMismatch(v.kind(), "a hook group (an object)");
  openHandsHookGroup group;
  group.raw = v.raw();
  const json::Value* matcher = nullptr;
  const json::Value* hooks = nullptr;
  for (const json::Member& m : v.members()) {
    if (sys::EqualFold(m.key, "matcher")) matcher = &m.value;
    if (sys::EqualFold(m.key, "hooks")) hooks = &m.value;
  }
  if (matcher != nullptr && !matcher->is_null()) {
    if (!matcher->is_string()) return detail::typeMismatch(matcher->kind(), "a matcher text");
    group.Matcher = matcher->text();
  }
  if (hooks != nullptr && !hooks->is_null()) {
    if (!hooks->is_array()) return detail::typeMismatch(hooks->kind(), "a list of hooks");
    for (const json::Value& entry : hooks->items()) group.Hooks.push_back(entry.raw());
  }
  return group;
}

bool isOpenHandsEndpointHook(std::string_view entry) {
  auto v = json::Parse(
      entry, json::ParseOptions{.keep_raw = false, .max_depth = 1000, .keep_duplicate_keys = true});
  if (!v) return false;
  const std::string command = detail::entryCommand(*v);
  return !command.empty() && hookcmd::IsEndpointHook(command, kOpenHandsPlatform);
}

Status validateOpenHandsEventKeys(const fs::path& path, const openHandsFile& file) {
  for (const EventRow& row : kRows) {
    if (file.events.count(row.first) && file.events.count(row.second)) {
      return errors::Errorf(
          "{} names the same hook event twice, as {} and {}; OpenHands rejects the whole file "
          "when it does, so remove one spelling and run the install again",
          path.string(), textquote::Quote(row.first), textquote::Quote(row.second));
    }
  }
  std::string unknown;
  for (const auto& [event, groups] : file.events) {
    bool known = false;
    for (const EventRow& row : kRows) known = known || event == row.first || event == row.second;
    if (known) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += event;
  }
  if (!unknown.empty()) {
    return errors::Errorf(
        "{} has hook events OpenHands does not accept ({}); it rejects the whole file rather "
        "than the unknown entry, so Wispen's hooks would never run. Remove them and run the "
        "install again",
        path.string(), unknown);
  }
  return {};
}

Result<openHandsFile> readOpenHandsHooks(const fs::path& path) {
  openHandsFile file;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes || sys::TrimSpace(**bytes).empty()) return file;
  auto doc = detail::parseKeepRaw(**bytes);
  if (!doc) return errors::Wrap(doc.error(), "read {}", path.string());
  if (!doc->is_object() && !doc->is_null()) {
    return errors::Wrap(detail::typeMismatch(doc->kind(), "an object"), "read {}", path.string());
  }
  const json::Value* map = &*doc;
  for (const json::Member& m : doc->members()) {
    if (m.key == "hooks") {
      file.wrapped = true;
      map = &m.value;
    }
  }
  if (file.wrapped) {
    for (const json::Member& m : doc->members()) {
      if (m.key != "hooks") file.values[m.key] = m.value.raw();
    }
    if (!map->is_object() && !map->is_null()) {
      return errors::Wrap(detail::typeMismatch(map->kind(), "an object"), "read {}", path.string());
    }
  }
  for (const json::Member& event : map->members()) {
    std::vector<openHandsHookGroup> groups;
    if (!event.value.is_null()) {
      if (!event.value.is_array()) {
        return errors::Wrap(detail::typeMismatch(event.value.kind(), "a list of groups"),
                            "read {}: hook event {}", path.string(), textquote::Quote(event.key));
      }
      for (const json::Value& item : event.value.items()) {
        auto group = decodeGroup(item);
        if (!group) {
          return errors::Wrap(group.error(), "read {}: hook event {}", path.string(),
                              textquote::Quote(event.key));
        }
        groups.push_back(std::move(*group));
      }
    }
    file.events[event.key] = std::move(groups);
  }
  if (auto st = validateOpenHandsEventKeys(path, file); !st) return st.error();
  return file;
}

std::string encodeGroup(const openHandsHookGroup& group) {
  std::string hooks = "[";
  for (size_t i = 0; i < group.Hooks.size(); ++i) {
    if (i > 0) hooks += ',';
    hooks += group.Hooks[i];
  }
  hooks += ']';
  if (!group.raw.empty() && !group.changed) return group.raw;
  if (group.raw.empty()) {
    std::string out = "{";
    if (!group.Matcher.empty()) {
      out += "\"matcher\":";
      json::AppendQuoted(out, group.Matcher);
      out += ',';
    }
    return out + "\"hooks\":" + hooks + "}";
  }
  // A changed group keeps its other members, in their order, with the new list.
  auto v = detail::parseKeepRaw(group.raw);
  std::string out = "{";
  bool first = true;
  for (const json::Member& m : v->members()) {
    if (sys::EqualFold(m.key, "hooks")) continue;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, m.key);
    out += ':';
    out += m.value.raw();
  }
  if (!first) out += ',';
  return out + "\"hooks\":" + hooks + "}";
}

std::string encodeEvents(const std::map<std::string, std::vector<openHandsHookGroup>>& events) {
  std::string out = "{";
  bool first = true;
  for (const auto& [event, groups] : events) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, event);
    out += ":[";
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i > 0) out += ',';
      out += encodeGroup(groups[i]);
    }
    out += ']';
  }
  return out + "}";
}

Status writeOpenHandsHooks(const fs::path& path, const openHandsFile& file) {
  std::string text;
  if (file.wrapped) {
    std::map<std::string, std::string> members = file.values;
    members["hooks"] = encodeEvents(file.events);
    text = json::EncodeRawMap(members);
  } else {
    text = json::Reindent(encodeEvents(file.events), 0);
  }
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  return endpoint::hooks::WriteJSONKeepingLayout(path, text, 0644);
}

// The groups without own entries; groups left without entries are dropped.
std::vector<openHandsHookGroup> removeOpenHandsGroupHooks(
    const std::vector<openHandsHookGroup>& groups) {
  std::vector<openHandsHookGroup> out;
  for (const openHandsHookGroup& group : groups) {
    openHandsHookGroup kept = group;
    kept.Hooks.clear();
    for (const std::string& entry : group.Hooks) {
      if (!isOpenHandsEndpointHook(entry)) kept.Hooks.push_back(entry);
    }
    if (kept.Hooks.empty()) continue;
    kept.changed = group.changed || kept.Hooks.size() != group.Hooks.size();
    out.push_back(std::move(kept));
  }
  return out;
}

size_t EntryCount(const openHandsFile& file) {
  size_t n = 0;
  for (const auto& [event, groups] : file.events) {
    for (const openHandsHookGroup& group : groups) n += group.Hooks.size();
  }
  return n;
}

Status installOpenHandsHooks(const fs::path& path, const fs::path& program, const std::string& log,
                             const fs::path& config) {
  auto file = readOpenHandsHooks(path);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(kOpenHandsPlatform, program.string(), log, config.string());
  for (const EventRow& row : kRows) {
    const std::string event = file->events.count(row.second) ? row.second : row.first;
    std::vector<openHandsHookGroup> groups = removeOpenHandsGroupHooks(file->events[event]);
    json::Writer w;
    w.BeginObject();
    w.Key("type");
    w.String("command");
    w.Key("name");
    w.String("wispen-endpoint-telemetry");
    w.Key("command");
    w.String(prefix + " " + row.word);
    w.Key("timeout");
    w.Int(row.timeout);
    w.EndObject();
    openHandsHookGroup own;
    own.Matcher = "*";
    own.Hooks.push_back(w.Take());
    groups.push_back(std::move(own));
    file->events[event] = std::move(groups);
  }
  return writeOpenHandsHooks(path, *file);
}

Result<bool> removeOpenHandsHooks(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return false;
  auto file = readOpenHandsHooks(path);
  if (!file) return file.error();
  const size_t before = EntryCount(*file);
  for (auto it = file->events.begin(); it != file->events.end();) {
    it->second = removeOpenHandsGroupHooks(it->second);
    if (it->second.empty()) {
      it = file->events.erase(it);
    } else {
      ++it;
    }
  }
  if (EntryCount(*file) == before) return false;
  // A wrapped file that holds settings of its own besides "hooks" stays.
  if (file->events.empty() && file->values.empty()) {
    if (auto st = detail::deleteHookFile(path); !st) return st.error();
    return true;
  }
  if (auto st = writeOpenHandsHooks(path, *file); !st) return st.error();
  return true;
}

bool isOpenHandsInstalledAt(const fs::path& path) {
  auto file = readOpenHandsHooks(path);
  if (!file) return false;
  for (const auto& [event, groups] : file->events) {
    for (const openHandsHookGroup& group : groups) {
      for (const std::string& entry : group.Hooks) {
        if (isOpenHandsEndpointHook(entry)) return true;
      }
    }
  }
  return false;
}

Result<fs::path> openHandsConfigDir(const Level& level) {
  if (level.empty() || level == kLevelUser) {
    const std::string dir(sys::TrimSpace(sys::GetenvOr("OH_PERSISTENCE_DIR")));
    if (!dir.empty()) return fs::path(dir);
  }
  return LevelPath(level, {".openhands"}, {".openhands"});
}

Result<fs::path> openHandsHooksPath(const Level& level) {
  auto dir = openHandsConfigDir(level);
  if (!dir) return dir.error();
  return *dir / "hooks.json";
}

}  // namespace

const runtimeHooks& OpenHandsRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kOpenHandsName), openHandsHooksPath, installOpenHandsHooks,
                       removeOpenHandsHooks, isOpenHandsInstalledAt};
  return *kRecord;
}

}  // namespace wispen::endpoint::hooks
