// The settings-file hook map: read, edit and write a Claude-style settings
// file while keeping every key and value the model does not know.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/jsonsplice_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks::detail {

// The members read from a hook entry; a repeated key's last value counts, and
// keys match the members exactly first, then without regard to case.
struct RefWire {
  std::string type;
  std::string command;
  double timeout = 0;
  std::string shell;
  std::optional<bool> show_output;
  json::Value include_mcp_metadata;
};
constexpr auto JsonFields(json::Tag<RefWire>) {
  return json::List{json::Field{"type", &RefWire::type},
                    json::Field{"command", &RefWire::command},
                    json::Field{"timeout", &RefWire::timeout},
                    json::Field{"shell", &RefWire::shell},
                    json::Field{"show_output", &RefWire::show_output},
                    json::Field{"includeMCPMetadata", &RefWire::include_mcp_metadata}};
}

struct GroupWire {
  std::string matcher;
  std::optional<std::vector<json::Value>> hooks;
};
constexpr auto JsonFields(json::Tag<GroupWire>) {
  return json::List{json::Field{"matcher", &GroupWire::matcher},
                    json::Field{"hooks", &GroupWire::hooks}};
}

namespace {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

std::string Compact(std::string_view raw) { return json::Reindent(raw, -1); }

Error NotAnObject(std::string_view what, json::Kind kind) {
  return errors::Wrap(json::ErrType, "{}: cannot read a JSON {} as an object", what,
                      json::KindName(kind));
}

Result<settingsHookRef> DecodeRef(const json::Value& v) {
  if (!v.is_object()) return NotAnObject("hook entry", v.kind());
  RefWire wire;
  if (auto st = json::DecodeFrom(v, wire); !st) return st.error();
  settingsHookRef ref;
  ref.Type = std::move(wire.type);
  ref.Command = std::move(wire.command);
  ref.Timeout = wire.timeout;
  ref.Shell = std::move(wire.shell);
  ref.ShowOutput = wire.show_output;
  ref.IncludeMCPMetadata = wire.include_mcp_metadata.is_bool() && wire.include_mcp_metadata.AsBool();
  ref.raw = v.raw();
  ref.read_fields = refFields(ref);
  return ref;
}

Result<settingsHookGroup> DecodeGroup(const json::Value& v) {
  if (!v.is_object()) return NotAnObject("hook group", v.kind());
  GroupWire wire;
  if (auto st = json::DecodeFrom(v, wire); !st) return st.error();
  settingsHookGroup group;
  group.Matcher = std::move(wire.matcher);
  group.hooks_null = !wire.hooks.has_value();
  if (wire.hooks) {
    for (const json::Value& item : *wire.hooks) {
      auto ref = DecodeRef(item);
      if (!ref) return ref.error();
      group.Hooks.push_back(std::move(*ref));
    }
  }
  group.raw = v.raw();
  group.read_fields = groupFields(group);
  return group;
}

FieldList ObjectFields(std::string_view raw) {
  FieldList out;
  json::ParseOptions options;
  options.keep_raw = true;
  auto v = json::Parse(raw, options);
  if (!v || !v->is_object()) return out;
  for (const json::Member& m : v->members()) out.emplace_back(m.key, Compact(m.value.raw()));
  return out;
}

const std::string* Lookup(const FieldList& fields, const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string CompactObject(const FieldList& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += Quoted(fields[i].first);
    out += ':';
    out += fields[i].second;
  }
  out += '}';
  return out;
}

}  // namespace

std::string encodeHookList(const settingsHookList& list) {
  if (list.null && list.groups.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list.groups.size(); ++i) {
    if (i > 0) out += ',';
    out += encodeGroup(list.groups[i]);
  }
  out += ']';
  return out;
}

FieldList refFields(const settingsHookRef& ref) {
  FieldList f;
  if (!ref.Type.empty()) f.emplace_back("type", Quoted(ref.Type));
  f.emplace_back("command", Quoted(ref.Command));
  if (ref.Timeout != 0) f.emplace_back("timeout", json::FormatDouble(ref.Timeout));
  if (!ref.Shell.empty()) f.emplace_back("shell", Quoted(ref.Shell));
  if (ref.ShowOutput) f.emplace_back("show_output", *ref.ShowOutput ? "true" : "false");
  if (ref.IncludeMCPMetadata) f.emplace_back("includeMCPMetadata", "true");
  return f;
}

FieldList groupFields(const settingsHookGroup& group) {
  FieldList f;
  if (!group.Matcher.empty()) f.emplace_back("matcher", Quoted(group.Matcher));
  if (group.hooks_null && group.Hooks.empty()) {
    f.emplace_back("hooks", "null");
  } else {
    std::string hooks = "[";
    for (size_t i = 0; i < group.Hooks.size(); ++i) {
      if (i > 0) hooks += ',';
      hooks += encodeRef(group.Hooks[i]);
    }
    hooks += ']';
    f.emplace_back("hooks", std::move(hooks));
  }
  return f;
}

std::string preserveUnmodelledJSON(const std::string& raw, const FieldList& read,
                                   const FieldList& current) {
  std::optional<std::map<std::string, std::string>> patched;
  auto check = [&](const std::string& key) {
    const std::string* a = Lookup(read, key);
    const std::string* b = Lookup(current, key);
    if ((a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b)) return;
    if (!patched) {
      patched.emplace();
      // A repeated key's last value stands, as when the file was read.
      for (auto& [k, v] : ObjectFields(raw)) (*patched)[k] = std::move(v);
    }
    if (b == nullptr) {
      patched->erase(key);
    } else {
      (*patched)[key] = *b;
    }
  };
  for (const auto& [key, text] : read) check(key);
  for (const auto& [key, text] : current) check(key);
  if (!patched) return Compact(raw);
  return CompactObject(FieldList(patched->begin(), patched->end()));
}

std::string encodeRef(const settingsHookRef& ref) {
  if (ref.raw) return preserveUnmodelledJSON(*ref.raw, ref.read_fields, refFields(ref));
  return CompactObject(refFields(ref));
}

std::string encodeGroup(const settingsHookGroup& group) {
  if (group.raw) return preserveUnmodelledJSON(*group.raw, group.read_fields, groupFields(group));
  return CompactObject(groupFields(group));
}

Result<std::map<std::string, settingsHookList>> parseSettingsHookMap(const json::Value& hooks) {
  std::map<std::string, settingsHookList> out;
  if (hooks.is_null()) return out;
  if (!hooks.is_object()) return NotAnObject("hooks", hooks.kind());
  for (const json::Member& event : hooks.members()) {
    settingsHookList list;
    if (event.value.is_null()) {
      list.null = true;
    } else if (!event.value.is_array()) {
      return errors::Wrap(json::ErrType, "hooks.{}: cannot read a JSON {} as a list", event.key,
                          json::KindName(event.value.kind()));
    } else {
      for (const json::Value& item : event.value.items()) {
        auto group = DecodeGroup(item);
        if (!group) return errors::Wrap(group.error(), "hooks.{}", event.key);
        list.groups.push_back(std::move(*group));
      }
    }
    out[event.key] = std::move(list);
  }
  return out;
}

Result<settingsHooksFile> parseSettingsHooks(std::string_view text) {
  json::ParseOptions options;
  options.keep_raw = true;
  options.keep_duplicate_keys = true;
  auto doc = json::Parse(text, options);
  if (!doc) return doc.error();
  if (!doc->is_object()) return NotAnObject("settings file", doc->kind());
  settingsHooksFile file;
  const json::Value* hooks = nullptr;
  for (const json::Member& m : doc->members()) {
    file.values[m.key] = m.value.raw();
    if (m.key == "hooks") hooks = &m.value;
  }
  if (hooks == nullptr) return file;
  auto map = parseSettingsHookMap(*hooks);
  if (!map) return map.error();
  file.hooks = std::move(*map);
  return file;
}

Result<settingsHooksFile> readSettingsHooks(const fs::path& path) {
  auto bytes = foreignfile::ReadIfExists(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return settingsHooksFile{};
  return parseSettingsHooks(**bytes);
}

std::string marshal(const settingsHooksFile& file) {
  std::map<std::string, std::string> members = file.values;
  members.erase("hooks");
  if (!file.hooks.empty()) {
    std::string hooks = "{";
    bool first = true;
    for (const auto& [event, list] : file.hooks) {
      if (!first) hooks += ',';
      first = false;
      hooks += Quoted(event);
      hooks += ':';
      hooks += encodeHookList(list);
    }
    hooks += '}';
    members["hooks"] = std::move(hooks);
  }
  return json::EncodeRawMap(members);
}

bool isSettingsEndpointHookCommand(std::string_view command, std::string_view platform) {
  return hookcmd::HasPlatform(command, platform) && hookcmd::IsEndpointHook(command, platform);
}

std::pair<settingsHookGroup, bool> filterSettingsEndpointHooks(const settingsHookGroup& group,
                                                               std::string_view platform) {
  settingsHookGroup kept = group;
  kept.Hooks.clear();
  bool removed = false;
  for (const settingsHookRef& ref : group.Hooks) {
    if (isSettingsEndpointHookCommand(ref.Command, platform)) {
      removed = true;
    } else {
      kept.Hooks.push_back(ref);
    }
  }
  return {std::move(kept), removed};
}

bool removeSettingsEndpointHooksFromLoaded(settingsHooksFile& file, std::string_view platform) {
  bool any = false;
  for (auto it = file.hooks.begin(); it != file.hooks.end();) {
    std::vector<settingsHookGroup> kept;
    bool event_had_own = false;
    for (const settingsHookGroup& group : it->second.groups) {
      auto [filtered, removed] = filterSettingsEndpointHooks(group, platform);
      if (!removed) {
        kept.push_back(group);
        continue;
      }
      event_had_own = true;
      if (!filtered.Hooks.empty()) kept.push_back(std::move(filtered));
    }
    if (!event_had_own) {
      ++it;
      continue;
    }
    any = true;
    if (kept.empty()) {
      it = file.hooks.erase(it);
      continue;
    }
    it->second.groups = std::move(kept);
    it->second.null = false;
    ++it;
  }
  return any;
}

std::vector<settingsHookGroup> mergeSettingsEndpointHook(std::vector<settingsHookGroup> groups,
                                                         std::vector<settingsHookGroup> add) {
  for (settingsHookGroup& g : add) groups.push_back(std::move(g));
  return groups;
}

namespace {

std::string_view SpanText(std::string_view b, const jsonSpan& span) {
  return b.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start));
}

char ByteAt(std::string_view b, int64_t offset) {
  return offset >= 0 && offset < static_cast<int64_t>(b.size()) ? b[static_cast<size_t>(offset)]
                                                                 : '\0';
}

std::string ReplaceSpan(std::string_view b, const jsonSpan& span, std::string_view text) {
  std::string out(b.substr(0, static_cast<size_t>(span.start)));
  out += text;
  out += b.substr(static_cast<size_t>(span.end));
  return out;
}

std::optional<std::string> FirstSeparator(std::string_view b, const jsonObject& obj) {
  if (obj.members.empty()) return std::nullopt;
  return jsonMemberSeparator(b, obj.members.front());
}

bool IsOwnRef(std::string_view element, std::string_view platform) {
  json::ParseOptions options;
  options.keep_raw = true;
  auto v = json::Parse(element, options);
  if (!v) return false;
  auto ref = DecodeRef(*v);
  return ref && isSettingsEndpointHookCommand(ref->Command, platform);
}

// The text without one own entry of `platform`, or nullopt when none is left.
// An entry's group goes with its last entry. With `keep` the group list then
// stays as "[]" and its event is added to `emptied`, so that a reinstall puts
// its groups back where they were; without it an event goes with its last
// group and "hooks" with its last event, as the in-memory removal drops them.
std::optional<std::string> DeleteOneOwnRef(const std::string& b, std::string_view platform,
                                           bool keep, std::set<std::string>& emptied) {
  const jsonObject top = scanJSONObject(b, skipJSONSpace(b, 0));
  const int hooks_index = top.index("hooks");
  if (hooks_index < 0) return std::nullopt;
  const jsonMember& hooks = top.members[static_cast<size_t>(hooks_index)];
  if (ByteAt(b, hooks.value.start) != '{') return std::nullopt;
  const jsonObject events = scanJSONObject(b, hooks.value.start);
  for (size_t e = 0; e < events.members.size(); ++e) {
    if (ByteAt(b, events.members[e].value.start) != '[') continue;
    const jsonArray groups = scanJSONArray(b, events.members[e].value.start);
    for (size_t g = 0; g < groups.elements.size(); ++g) {
      if (ByteAt(b, groups.elements[g].start) != '{') continue;
      const jsonObject group = scanJSONObject(b, groups.elements[g].start);
      const jsonMember* refs_member = group.member("hooks");
      if (refs_member == nullptr || ByteAt(b, refs_member->value.start) != '[') continue;
      const jsonArray refs = scanJSONArray(b, refs_member->value.start);
      for (size_t r = 0; r < refs.elements.size(); ++r) {
        if (!IsOwnRef(SpanText(b, refs.elements[r]), platform)) continue;
        if (refs.elements.size() > 1) return deleteJSONListItem(b, refs.elements, r);
        if (groups.elements.size() > 1) return deleteJSONListItem(b, groups.elements, g);
        if (keep) {
          emptied.insert(events.members[e].key);
          return deleteJSONListItem(b, groups.elements, g);
        }
        if (events.members.size() > 1) return deleteJSONListItem(b, events.memberSpans(), e);
        return deleteJSONListItem(b, top.memberSpans(), static_cast<size_t>(hooks_index));
      }
    }
  }
  return std::nullopt;
}

// The text without the first event of `names` whose group list is empty,
// or nullopt when there is none; "hooks" goes with its last event.
std::optional<std::string> DeleteOneEmptiedEvent(const std::string& b,
                                                 const std::set<std::string>& names) {
  const jsonObject top = scanJSONObject(b, skipJSONSpace(b, 0));
  const int hooks_index = top.index("hooks");
  if (hooks_index < 0) return std::nullopt;
  const jsonMember& hooks = top.members[static_cast<size_t>(hooks_index)];
  if (ByteAt(b, hooks.value.start) != '{') return std::nullopt;
  const jsonObject events = scanJSONObject(b, hooks.value.start);
  for (size_t e = 0; e < events.members.size(); ++e) {
    const jsonMember& m = events.members[e];
    if (!names.contains(m.key) || ByteAt(b, m.value.start) != '[') continue;
    if (!scanJSONArray(b, m.value.start).elements.empty()) continue;
    if (events.members.size() > 1) return deleteJSONListItem(b, events.memberSpans(), e);
    return deleteJSONListItem(b, top.memberSpans(), static_cast<size_t>(hooks_index));
  }
  return std::nullopt;
}

// The text with `group` after the last group of `event`, creating "hooks" and
// the event where missing and replacing a null one.
std::string AppendGroup(std::string b, const std::string& event, const std::string& group) {
  jsonObject top = scanJSONObject(b, skipJSONSpace(b, 0));
  const jsonMember* hooks = top.member("hooks");
  if (hooks == nullptr) {
    return insertJSONListItem(b, top.open, top.close, top.memberSpans(), true, "hooks",
                              "{" + marshalCrushString(event) + ":[" + group + "]}",
                              FirstSeparator(b, top));
  }
  if (ByteAt(b, hooks->value.start) != '{') {
    return ReplaceSpan(b, hooks->value, "{" + marshalCrushString(event) + ":[" + group + "]}");
  }
  const jsonObject events = scanJSONObject(b, hooks->value.start);
  const jsonMember* list = events.member(event);
  if (list == nullptr) {
    return insertJSONListItem(b, events.open, events.close, events.memberSpans(), true, event,
                              "[" + group + "]", FirstSeparator(b, events));
  }
  if (ByteAt(b, list->value.start) != '[') return ReplaceSpan(b, list->value, "[" + group + "]");
  const jsonArray groups = scanJSONArray(b, list->value.start);
  // An emptied list of a hook map written on one line is filled on that line
  // too, as a new event's list would be.
  if (groups.elements.empty() &&
      b.substr(static_cast<size_t>(events.open),
               static_cast<size_t>(events.members.front().span.start - events.open))
              .find('\n') == std::string::npos) {
    return ReplaceSpan(b, list->value, "[" + group + "]");
  }
  return insertJSONListItem(b, groups.open, groups.close, groups.elements, false, "", group,
                            std::nullopt);
}

// A key that appears twice in the top level, the hook map or a group makes
// the byte position of "the" member ambiguous: such files are not spliced.
bool HasDuplicateKeys(std::string_view b) {
  const jsonObject top = scanJSONObject(b, skipJSONSpace(b, 0));
  if (top.duplicateKey()) return true;
  const jsonMember* hooks = top.member("hooks");
  if (hooks == nullptr || ByteAt(b, hooks->value.start) != '{') return false;
  const jsonObject events = scanJSONObject(b, hooks->value.start);
  if (events.duplicateKey()) return true;
  for (const jsonMember& e : events.members) {
    if (ByteAt(b, e.value.start) != '[') continue;
    for (const jsonSpan& g : scanJSONArray(b, e.value.start).elements) {
      if (ByteAt(b, g.start) == '{' && scanJSONObject(b, g.start).duplicateKey()) return true;
    }
  }
  return false;
}

// The new text of a settings file read as `bytes` whose model after the edit
// is `want`: the original bytes with the own entries cut out and `add`
// appended where they belong, so the user's key order, layout and escapes
// stay. The splice is checked against the model; when it reads differently
// (an unusual layout the byte edits do not follow) the file is written from
// the model instead, keys in byte order.
std::string SpliceSettings(const std::string& bytes, std::string_view platform,
                           const GroupSet& add, const settingsHooksFile& want) {
  const std::string fallback = marshal(want);
  if (ByteAt(bytes, skipJSONSpace(bytes, 0)) != '{' || HasDuplicateKeys(bytes)) return fallback;
  std::string out = bytes;
  std::set<std::string> emptied;
  while (auto cut = DeleteOneOwnRef(out, platform, !add.empty(), emptied)) {
    if (cut->size() >= out.size()) return fallback;  // no progress: not a layout we follow
    out = std::move(*cut);
  }
  for (const auto& [event, groups] : add) {
    for (const settingsHookGroup& group : groups) out = AppendGroup(out, event, encodeGroup(group));
  }
  while (auto cut = DeleteOneEmptiedEvent(out, emptied)) {
    if (cut->size() >= out.size()) return fallback;
    out = std::move(*cut);
  }
  auto reread = parseSettingsHooks(out);
  if (!reread || marshal(*reread) != fallback) return fallback;
  return out;
}

// Writes the edited file, spliced into the bytes it was read from.
Status WriteSettings(const fs::path& path, const std::optional<std::string>& bytes,
                     std::string_view platform, const GroupSet& add,
                     const settingsHooksFile& file) {
  // A new file is spliced into "{}" too, so its events stand in the order a
  // reinstall writes them back.
  std::string text = SpliceSettings(bytes ? *bytes : std::string("{}"), platform, add, file);
  return foreignfile::Write(path, text, 0600);
}

// The file's bytes (nullopt when it does not exist) and its model.
Result<std::pair<std::optional<std::string>, settingsHooksFile>> ReadSettingsBytes(
    const fs::path& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return std::pair{std::optional<std::string>(), settingsHooksFile{}};
    }
    return bytes.error();
  }
  auto file = parseSettingsHooks(*bytes);
  if (!file) return file.error();
  return std::pair{std::optional<std::string>(std::move(*bytes)), std::move(*file)};
}

}  // namespace

Status installSettingsEndpointHookGroups(const fs::path& path, std::string_view platform,
                                         const GroupSet& groups) {
  auto read = ReadSettingsBytes(path);
  if (!read) return read.error();
  settingsHooksFile& file = read->second;
  removeSettingsEndpointHooksFromLoaded(file, platform);
  for (const auto& [event, add] : groups) {
    if (add.empty()) continue;
    settingsHookList& list = file.hooks[event];
    list.groups = mergeSettingsEndpointHook(std::move(list.groups), add);
    list.null = false;
  }
  return WriteSettings(path, read->first, platform, groups, file);
}

Status installSettingsEndpointHooks(
    const fs::path& path, std::string_view platform,
    const std::vector<std::pair<std::string, settingsHookGroup>>& groups) {
  GroupSet set;
  for (const auto& [event, group] : groups) set.emplace_back(event, std::vector{group});
  return installSettingsEndpointHookGroups(path, platform, set);
}

Result<bool> removeSettingsEndpointHooks(const fs::path& path, std::string_view platform) {
  auto read = ReadSettingsBytes(path);
  if (!read) return read.error();
  if (!removeSettingsEndpointHooksFromLoaded(read->second, platform)) return false;
  if (auto st = WriteSettings(path, read->first, platform, {}, read->second); !st) {
    return st.error();
  }
  return true;
}

bool isSettingsEndpointInstalledAt(const fs::path& path, std::string_view platform) {
  auto file = readSettingsHooks(path);
  if (!file) return false;
  for (const auto& [event, list] : file->hooks) {
    for (const settingsHookGroup& group : list.groups) {
      for (const settingsHookRef& ref : group.Hooks) {
        if (isSettingsEndpointHookCommand(ref.Command, platform)) return true;
      }
    }
  }
  return false;
}

}  // namespace wispen::endpoint::hooks::detail
