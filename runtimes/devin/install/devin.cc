// Devin CLI (Claude-style groups in .devin/hooks.v1.json or under "hooks" of
// its user config.json) and Devin Desktop, whose Cascade agent runs the
// Windsurf hooks file (event -> plain list of command entries).
#include "runtimes/devin/install/devin.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
using detail::settingsHookGroup;
using detail::settingsHookList;
using detail::settingsHookRef;

namespace {

constexpr std::string_view kDevinName = "Devin CLI";
constexpr std::string_view kDevinPlatform = "devin-cli";
const std::vector<std::string_view> kDevinPlatforms = {"devin", "devin-cli"};
constexpr std::string_view kDesktopName = "Devin Desktop via Cascade/Windsurf";
constexpr std::string_view kDesktopPlatform = "devin-desktop";

// ---- Devin CLI ----

struct devinConfig {
  std::map<std::string, std::string> values;
  std::map<std::string, settingsHookList> hooks;
  bool standalone = false;
};

bool isDevinEndpointHookCommand(std::string_view command,
                                const std::vector<std::string_view>& platforms) {
  if (platforms.empty()) return hookcmd::IsEndpointHook(command, "devin");
  for (std::string_view p : platforms) {
    if (hookcmd::IsEndpointHook(command, p)) return true;
  }
  return false;
}

Result<devinConfig> readDevinConfig(const fs::path& path) {
  devinConfig config;
  config.standalone = path.filename() == "hooks.v1.json";
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return config;
  auto doc = detail::parseKeepRaw(**bytes);
  if (!doc) return doc.error();
  const json::Value* hooks = &*doc;
  if (!config.standalone) {
    if (doc->is_null()) return config;
    if (!doc->is_object()) return detail::typeMismatch(doc->kind(), "the Devin configuration");
    hooks = nullptr;
    for (const json::Member& m : doc->members()) {
      config.values[m.key] = m.value.raw();
      if (m.key == "hooks") hooks = &m.value;
    }
    if (hooks == nullptr) return config;
  }
  auto map = detail::parseSettingsHookMap(*hooks);
  if (!map) return map.error();
  config.hooks = std::move(*map);
  return config;
}

std::string marshalDevinConfig(const devinConfig& config) {
  if (!config.standalone) {
    detail::settingsHooksFile file{config.values, config.hooks};
    return detail::marshal(file);
  }
  if (config.hooks.empty()) return "{}";
  std::map<std::string, std::string> members;
  for (const auto& [event, list] : config.hooks) members[event] = detail::encodeHookList(list);
  return json::EncodeRawMap(members);
}

std::pair<settingsHookGroup, bool> filterDevinEndpointHooks(
    const settingsHookGroup& group, const std::vector<std::string_view>& platforms) {
  settingsHookGroup kept = group;
  kept.Hooks.clear();
  bool removed = false;
  for (const settingsHookRef& ref : group.Hooks) {
    if (isDevinEndpointHookCommand(ref.Command, platforms)) {
      removed = true;
    } else {
      kept.Hooks.push_back(ref);
    }
  }
  return {std::move(kept), removed};
}

std::vector<settingsHookGroup> mergeDevinEndpointHook(
    const std::vector<settingsHookGroup>& groups, const std::vector<std::string_view>& platforms,
    settingsHookGroup add) {
  std::vector<settingsHookGroup> out;
  for (const settingsHookGroup& group : groups) {
    auto [filtered, removed] = filterDevinEndpointHooks(group, platforms);
    if (!removed) {
      out.push_back(group);
    } else if (!filtered.Hooks.empty()) {
      out.push_back(std::move(filtered));
    }
  }
  out.push_back(std::move(add));
  return out;
}

Status installDevinHooksForPlatform(const fs::path& path, const fs::path& program,
                                    const std::string& log, const fs::path& config,
                                    std::string_view platform,
                                    const std::vector<std::string_view>& platforms) {
  auto file = readDevinConfig(path);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(platform, program.string(), log, config.string());
  struct Row {
    const char* event;
    const char* word;
    double timeout;
  };
  static constexpr Row kRows[] = {
      {"SessionStart", "session-start", 0}, {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 0},        {"PermissionRequest", "permission-request", 0},
      {"PostToolUse", "post-tool", 0},      {"Stop", "stop", 45},
      {"SessionEnd", "session-end", 0},
  };
  for (const Row& row : kRows) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + row.word;
    ref.Timeout = row.timeout;
    settingsHookGroup group;
    group.Hooks.push_back(std::move(ref));
    settingsHookList& list = file->hooks[row.event];
    list.groups = mergeDevinEndpointHook(list.groups, platforms, std::move(group));
    list.null = false;
  }
  return endpoint::hooks::WriteJSONKeepingLayout(path, marshalDevinConfig(*file), 0600);
}

Result<bool> removeDevinEndpointHooksForPlatforms(const fs::path& path,
                                                  const std::vector<std::string_view>& platforms) {
  auto file = readDevinConfig(path);
  if (!file) return file.error();
  bool found = false;
  for (auto it = file->hooks.begin(); it != file->hooks.end();) {
    std::vector<settingsHookGroup> kept;
    for (const settingsHookGroup& group : it->second.groups) {
      auto [filtered, removed] = filterDevinEndpointHooks(group, platforms);
      found = found || removed;
      if (!filtered.Hooks.empty()) kept.push_back(removed ? std::move(filtered) : group);
    }
    if (kept.empty()) {
      it = file->hooks.erase(it);
    } else {
      it->second.groups = std::move(kept);
      it->second.null = false;
      ++it;
    }
  }
  if (!found) return false;
  if (file->standalone && file->hooks.empty()) {
    if (auto st = detail::deleteHookFile(path); !st) return st.error();
    return true;
  }
  if (auto st = endpoint::hooks::WriteJSONKeepingLayout(path, marshalDevinConfig(*file), 0600); !st)
    return st.error();
  return true;
}

bool isDevinInstalledAtPlatforms(const fs::path& path,
                                 const std::vector<std::string_view>& platforms) {
  auto file = readDevinConfig(path);
  if (!file) return false;
  for (const auto& [event, list] : file->hooks) {
    for (const settingsHookGroup& group : list.groups) {
      for (const settingsHookRef& ref : group.Hooks) {
        if (isDevinEndpointHookCommand(ref.Command, platforms)) return true;
      }
    }
  }
  return false;
}

Result<fs::path> devinConfigPath(const Level& level) {
  return LevelPath(level, {".config", "devin", "config.json"}, {".devin", "hooks.v1.json"});
}

// ---- Devin Desktop (Windsurf hooks file) ----

struct windsurfEntry {
  std::string raw;
  std::string command;
};

struct windsurfHooksFile {
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<windsurfEntry>> hooks;
};

Result<windsurfEntry> decodeWindsurfEntry(const json::Value& v) {
  if (!v.is_object()) return detail::typeMismatch(v.kind(), "a hook entry (an object)");
  windsurfEntry entry;
  entry.raw = v.raw();
  // The members the model knows must have their types; the last repeat wins.
  const json::Value* command = nullptr;
  const json::Value* show_output = nullptr;
  for (const json::Member& m : v.members()) {
    if (sys::EqualFold(m.key, "command")) command = &m.value;
    if (sys::EqualFold(m.key, "show_output")) show_output = &m.value;
  }
  if (command != nullptr && !command->is_null()) {
    if (!command->is_string())
      return errors::Wrap(detail::typeMismatch(command->kind(), "a text"), "command");
    entry.command = command->text();
  }
  if (show_output != nullptr && !show_output->is_null() && !show_output->is_bool()) {
    return errors::Wrap(detail::typeMismatch(show_output->kind(), "a boolean"), "show_output");
  }
  return entry;
}

Result<windsurfHooksFile> readWindsurfHooks(const fs::path& path) {
  windsurfHooksFile file;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return file;
  auto doc = detail::parseKeepRaw(**bytes);
  if (!doc) return doc.error();
  if (doc->is_null()) return file;
  if (!doc->is_object()) return detail::typeMismatch(doc->kind(), "the Windsurf hooks file");
  const json::Value* hooks = nullptr;
  for (const json::Member& m : doc->members()) {
    file.values[m.key] = m.value.raw();
    if (m.key == "hooks") hooks = &m.value;
  }
  if (hooks == nullptr || hooks->is_null()) return file;
  if (!hooks->is_object()) return detail::typeMismatch(hooks->kind(), "\"hooks\" (an object)");
  for (const json::Member& event : hooks->members()) {
    std::vector<windsurfEntry> entries;
    if (!event.value.is_null()) {
      if (!event.value.is_array()) {
        return errors::Wrap(detail::typeMismatch(event.value.kind(), "a list"), "hooks.{}",
                            event.key);
      }
      for (const json::Value& item : event.value.items()) {
        auto entry = decodeWindsurfEntry(item);
        if (!entry) return errors::Wrap(entry.error(), "hooks.{}", event.key);
        entries.push_back(std::move(*entry));
      }
    }
    file.hooks[event.key] = std::move(entries);
  }
  return file;
}

std::string marshalWindsurfHooks(const windsurfHooksFile& file) {
  std::map<std::string, std::string> members = file.values;
  members.erase("hooks");
  if (!file.hooks.empty()) {
    std::string hooks = "{";
    bool first = true;
    for (const auto& [event, entries] : file.hooks) {
      if (!first) hooks += ',';
      first = false;
      json::AppendQuoted(hooks, event);
      hooks += ":[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) hooks += ',';
        hooks += entries[i].raw;
      }
      hooks += ']';
    }
    hooks += '}';
    members["hooks"] = std::move(hooks);
  }
  if (members.empty()) return "{}";
  return json::EncodeRawMap(members);
}

bool isDesktopOwn(const windsurfEntry& entry) {
  return hookcmd::IsEndpointHook(entry.command, kDesktopPlatform);
}

std::vector<windsurfEntry> mergeWindsurfEndpointHook(const std::vector<windsurfEntry>& entries,
                                                     const std::string& command, bool show_output) {
  std::vector<windsurfEntry> out;
  for (const windsurfEntry& e : entries) {
    if (!isDesktopOwn(e)) out.push_back(e);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("command");
  w.String(command);
  w.Key("show_output");
  w.Bool(show_output);
  w.EndObject();
  out.push_back(windsurfEntry{w.Take(), command});
  return out;
}

Status installDevinDesktopHooks(const fs::path& path, const fs::path& program,
                                const std::string& log, const fs::path& config) {
  auto file = readWindsurfHooks(path);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(kDesktopPlatform, program.string(), log, config.string());
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"pre_user_prompt", "prompt-submit"}, {"post_write_code", "post-tool"},
      {"post_run_command", "post-tool"},    {"post_mcp_tool_use", "post-tool"},
      {"post_read_code", "post-tool"},      {"post_cascade_response", "cascade-response"},
  };
  for (const auto& [event, word] : kRows) {
    auto& entries = file->hooks[event];
    entries = mergeWindsurfEndpointHook(entries, prefix + " " + word, false);
  }
  return endpoint::hooks::WriteJSONKeepingLayout(path, marshalWindsurfHooks(*file), 0600);
}

Result<bool> removeDevinDesktopEndpointHooks(const fs::path& path) {
  auto file = readWindsurfHooks(path);
  if (!file) return file.error();
  bool found = false;
  for (auto it = file->hooks.begin(); it != file->hooks.end();) {
    std::vector<windsurfEntry> kept;
    for (const windsurfEntry& e : it->second) {
      if (isDesktopOwn(e)) {
        found = true;
      } else {
        kept.push_back(e);
      }
    }
    if (kept.empty()) {
      it = file->hooks.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  if (!found) return false;
  // The file is Windsurf's: it stays even when nothing is left in it.
  if (auto st = endpoint::hooks::WriteJSONKeepingLayout(path, marshalWindsurfHooks(*file), 0600);
      !st)
    return st.error();
  return true;
}

bool isDevinDesktopInstalledAt(const fs::path& path) {
  auto file = readWindsurfHooks(path);
  if (!file) return false;
  for (const auto& [event, entries] : file->hooks) {
    for (const windsurfEntry& e : entries) {
      if (isDesktopOwn(e)) return true;
    }
  }
  return false;
}

Result<fs::path> devinDesktopConfigPath(const Level& level) {
  return LevelPath(level, {".codeium", "windsurf", "hooks.json"}, {".windsurf", "hooks.json"});
}

}  // namespace

const runtimeHooks& DevinRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kDevinName),
      devinConfigPath,
      [](const fs::path& settings, const fs::path& program, const std::string& log,
         const fs::path& config) {
        return installDevinHooksForPlatform(settings, program, log, config, kDevinPlatform,
                                            kDevinPlatforms);
      },
      [](const fs::path& settings) {
        return removeDevinEndpointHooksForPlatforms(settings, kDevinPlatforms);
      },
      [](const fs::path& settings) {
        return isDevinInstalledAtPlatforms(settings, kDevinPlatforms);
      },
  };
  return *kRecord;
}

const runtimeHooks& DevinDesktopRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kDesktopName), devinDesktopConfigPath, installDevinDesktopHooks,
                       removeDevinDesktopEndpointHooks, isDevinDesktopInstalledAt};
  return *kRecord;
}

}  // namespace wispen::endpoint::hooks
