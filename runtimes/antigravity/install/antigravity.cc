// Antigravity CLI: an object of named hook blocks; the system owns the block
// "wispen-endpoint" and writes it whole. A block whose plain events nest a
// "hooks" list is in the legacy schema, which Antigravity does not run.
#include "runtimes/antigravity/install/antigravity.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

constexpr std::string_view kAntigravityName = "Antigravity CLI";
constexpr std::string_view kAntigravityPlatform = "antigravity";
constexpr std::string_view kMember = "wispen-endpoint";

// ---- Reading a block as Antigravity's decoder would ----

// The members of an object matched to the names without regard to case, the
// last repeat winning; false when `v` is neither an object nor null.
bool Members(const json::Value& v, std::initializer_list<std::string_view> names,
             std::vector<const json::Value*>& out) {
  out.assign(names.size(), nullptr);
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const json::Member& m : v.members()) {
    size_t i = 0;
    for (std::string_view name : names) {
      if (sys::EqualFold(m.key, name)) out[i] = &m.value;
      ++i;
    }
  }
  return true;
}

bool IsTextOrNull(const json::Value* v) { return v == nullptr || v->is_null() || v->is_string(); }

struct antigravityHookRef {
  std::string Command;
  // "hooks" was present and not null.
  bool nested = false;
  std::vector<antigravityHookRef> Hooks;
};

bool decodeRef(const json::Value& v, antigravityHookRef& out) {
  std::vector<const json::Value*> m;
  if (!Members(v, {"type", "command", "timeout", "hooks"}, m)) return false;
  if (!IsTextOrNull(m[0]) || !IsTextOrNull(m[1])) return false;
  if (m[1] != nullptr && m[1]->is_string()) out.Command = m[1]->text();
  if (m[2] != nullptr && !m[2]->is_null() && !(m[2]->is_number() && m[2]->AsInt64())) return false;
  if (m[3] != nullptr && !m[3]->is_null()) {
    if (!m[3]->is_array()) return false;
    out.nested = true;
    for (const json::Value& item : m[3]->items()) {
      antigravityHookRef ref;
      if (!decodeRef(item, ref)) return false;
      out.Hooks.push_back(std::move(ref));
    }
  }
  return true;
}

struct Shape {
  bool own = false;
  bool legacy = false;
};

Shape antigravityEndpointHookShape(const json::Value& value) {
  std::vector<const json::Value*> events;
  if (!Members(
          value,
          {"SessionStart", "PreInvocation", "PostInvocation", "Stop", "PreToolUse", "PostToolUse"},
          events)) {
    return {};
  }
  std::vector<std::string> commands;
  bool legacy = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const json::Value* list = events[i];
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) return {};
    for (const json::Value& item : list->items()) {
      if (i < 4) {
        antigravityHookRef ref;
        if (!decodeRef(item, ref)) return {};
        commands.push_back(ref.Command);
        legacy = legacy || ref.nested;
        for (const antigravityHookRef& inner : ref.Hooks) commands.push_back(inner.Command);
        continue;
      }
      std::vector<const json::Value*> g;
      if (!Members(item, {"matcher", "hooks"}, g) || !IsTextOrNull(g[0])) return {};
      if (g[1] == nullptr || g[1]->is_null()) continue;
      if (!g[1]->is_array()) return {};
      for (const json::Value& entry : g[1]->items()) {
        antigravityHookRef ref;
        if (!decodeRef(entry, ref)) return {};
        commands.push_back(ref.Command);
      }
    }
  }
  Shape shape;
  for (const std::string& command : commands) {
    if (hookcmd::IsEndpointHook(command, kAntigravityPlatform)) shape.own = true;
  }
  shape.legacy = legacy;
  return shape;
}

// ---- The file ----

Result<std::map<std::string, std::string>> parseAntigravityConfig(std::string_view text) {
  auto doc = detail::parseKeepRaw(text);
  if (!doc) return doc.error();
  std::map<std::string, std::string> values;
  if (doc->is_null()) return values;
  if (!doc->is_object()) return detail::typeMismatch(doc->kind(), "the Antigravity hooks file");
  for (const json::Member& m : doc->members()) values[m.key] = m.value.raw();
  return values;
}

Result<std::map<std::string, std::string>> readAntigravityConfig(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return std::map<std::string, std::string>{};
  return parseAntigravityConfig(**bytes);
}

std::string marshalValues(const std::map<std::string, std::string>& values) {
  if (values.empty()) return "{}";
  return json::EncodeRawMap(values);
}

std::string antigravityBlock(const std::string& prefix) {
  auto entry = [&](std::string_view word, int64_t timeout) {
    json::Writer w;
    w.BeginObject();
    w.Key("type");
    w.String("command");
    w.Key("command");
    w.String(prefix + " " + std::string(word));
    if (timeout != 0) {
      w.Key("timeout");
      w.Int(timeout);
    }
    w.EndObject();
    return w.Take();
  };
  auto group = [&](std::string_view word) {
    return "[{\"matcher\":\"*\",\"hooks\":[" + entry(word, 0) + "]}]";
  };
  return "{\"SessionStart\":[" + entry("session-start", 0) + "],\"PreInvocation\":[" +
         entry("prompt-submit", 0) + "],\"PreToolUse\":" + group("pre-tool") +
         ",\"PostToolUse\":" + group("post-tool") + ",\"Stop\":[" + entry("stop", 45) + "]}";
}

Status installAntigravityHooks(const fs::path& path, const fs::path& program,
                               const std::string& log, const fs::path& config) {
  auto values = readAntigravityConfig(path);
  if (!values) return values.error();
  // Antigravity runs its hooks through cmd on Windows; elsewhere the POSIX form.
  const std::string prefix =
      commandPrefix(ShellCommandForm(CommandForm::kWindowsCmd), kAntigravityPlatform,
                    program.string(), log, config.string());
  (*values)[std::string(kMember)] = antigravityBlock(prefix);
  return endpoint::hooks::WriteJSONKeepingLayout(path, marshalValues(*values), 0600);
}

Result<bool> removeAntigravityEndpointHooks(const fs::path& path) {
  auto values = readAntigravityConfig(path);
  if (!values) return values.error();
  if (values->erase(std::string(kMember)) == 0) return false;
  if (values->empty()) {
    if (auto st = detail::deleteHookFile(path); !st) return st.error();
    return true;
  }
  if (auto st = endpoint::hooks::WriteJSONKeepingLayout(path, marshalValues(*values), 0600); !st)
    return st.error();
  return true;
}

// (own, own and legacy) of the file's "wispen-endpoint" block.
Shape antigravityManagedHookState(const fs::path& path) {
  auto values = readAntigravityConfig(path);
  if (!values) return {};
  auto it = values->find(std::string(kMember));
  if (it == values->end()) return {};
  auto v = json::Parse(it->second);
  if (!v) return {};
  Shape shape = antigravityEndpointHookShape(*v);
  return Shape{shape.own, shape.own && shape.legacy};
}

bool isAntigravityInstalledAt(const fs::path& path) {
  return antigravityManagedHookState(path).own;
}

Result<fs::path> antigravityConfigPath(const Level& level) {
  return LevelPath(level, {".gemini", "config", "hooks.json"}, {".agents", "hooks.json"});
}

}  // namespace

const runtimeHooks& AntigravityRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kAntigravityName), antigravityConfigPath, installAntigravityHooks,
      removeAntigravityEndpointHooks, isAntigravityInstalledAt};
  return *kRecord;
}

AntigravityStatus AntigravityHookStatus(const Level& level, const std::string& log_path,
                                        bool user_mode) {
  AntigravityStatus s =
      detail::statusFromResult(runtimeHookStatus(AntigravityRuntime(), level, log_path, user_mode));
  if (s.installed && antigravityManagedHookState(s.path).legacy) {
    s.needs_reinstall = true;
    std::string command = "wispen endpoint hooks install --harness antigravity";
    if (level == kLevelProject) command += " --level project";
    s.message =
        "Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity does "
        "not run; rerun " +
        command + " to rewrite them";
  }
  return s;
}

Result<AntigravityHooks> AntigravityConfigEndpointHooks(std::string_view content) {
  auto doc = json::Parse(
      content,
      json::ParseOptions{.keep_raw = false, .max_depth = 1000, .keep_duplicate_keys = true});
  if (!doc) return doc.error();
  AntigravityHooks found;
  if (doc->is_null()) return found;
  if (!doc->is_object()) return detail::typeMismatch(doc->kind(), "the Antigravity hooks file");
  for (const json::Member& m : doc->members()) {
    const Shape shape = antigravityEndpointHookShape(m.value);
    if (shape.own && !shape.legacy) found.current = true;
    if (shape.own && shape.legacy) found.legacy = true;
  }
  return found;
}

}  // namespace wispen::endpoint::hooks
