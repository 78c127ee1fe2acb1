// The settings-file hook map: read, edit and write a Claude-style settings
// file while keeping every key and value the model does not know.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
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
  return std::tuple{json::Field{"type", &RefWire::type},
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
  return std::tuple{json::Field{"matcher", &GroupWire::matcher},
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
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return settingsHooksFile{};
    return bytes.error();
  }
  return parseSettingsHooks(*bytes);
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

Status WriteSettings(const fs::path& path, const settingsHooksFile& file) {
  return foreignfile::Write(path, marshal(file), 0600);
}

}  // namespace

Status installSettingsEndpointHookGroups(const fs::path& path, std::string_view platform,
                                         const GroupSet& groups) {
  auto file = readSettingsHooks(path);
  if (!file) return file.error();
  removeSettingsEndpointHooksFromLoaded(*file, platform);
  for (const auto& [event, add] : groups) {
    if (add.empty()) continue;
    settingsHookList& list = file->hooks[event];
    list.groups = mergeSettingsEndpointHook(std::move(list.groups), add);
    list.null = false;
  }
  return WriteSettings(path, *file);
}

Status installSettingsEndpointHooks(
    const fs::path& path, std::string_view platform,
    const std::vector<std::pair<std::string, settingsHookGroup>>& groups) {
  GroupSet set;
  for (const auto& [event, group] : groups) set.emplace_back(event, std::vector{group});
  return installSettingsEndpointHookGroups(path, platform, set);
}

Result<bool> removeSettingsEndpointHooks(const fs::path& path, std::string_view platform) {
  auto file = readSettingsHooks(path);
  if (!file) return file.error();
  if (!removeSettingsEndpointHooksFromLoaded(*file, platform)) return false;
  if (auto st = WriteSettings(path, *file); !st) return st.error();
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
