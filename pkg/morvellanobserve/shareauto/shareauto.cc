#include "pkg/morvellanobserve/shareauto/shareauto.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::shareauto {

namespace {

namespace fs = std::filesystem;

std::string AccountHome() { return sys::AccountHome(); }

std::string TextOf(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->text() : std::string();
}
bool BoolOf(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && v->AsBool();
}

// Decodes an "auto" object; a member of the wrong type fails.
Status DecodeAuto(const json::Value* v, Auto& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return errors::New("auto-share settings: \"auto\" is not an object");
  for (std::string_view key : {"state", "visibility"}) {
    const json::Value* m = v->Find(key);
    if (m != nullptr && !m->is_null() && !m->is_string())
      return errors::Errorf("auto-share settings: \"{}\" is not a text", key);
  }
  const json::Value* e = v->Find("enabled");
  if (e != nullptr && !e->is_null() && !e->is_bool())
    return errors::New("auto-share settings: \"enabled\" is not a boolean");
  out.enabled = BoolOf(*v, "enabled");
  out.state = TextOf(*v, "state");
  out.visibility = TextOf(*v, "visibility");
  return {};
}

bool Rooted(std::string_view p) { return !p.empty() && (p.front() == '/' || p.front() == '\\'); }

std::string Clean(std::string_view p) {
  std::string c = fs::path(std::string(p)).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

}  // namespace

std::string DefaultHookPath() {
  std::string home = AccountHome();
  if (home.empty()) return "";
  return (fs::path(home) / ".wispen" / "endpoint" / "share.json").string();
}

std::string Settings::Global() const {
  if (auto_.state == "on" || auto_.state == "off") return auto_.state;
  return auto_.enabled ? "on" : "";
}

std::string PathKey(std::string_view path) {
  if (sys::TrimSpace(path).empty()) return "";
  std::string cleaned = Clean(path);
  char resolved[PATH_MAX];
  std::string key = ::realpath(cleaned.c_str(), resolved) != nullptr ? resolved : cleaned;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::optional<Project> Settings::ProjectFor(std::string_view dir) const {
  const std::string key = PathKey(dir);
  if (key.empty()) return std::nullopt;
  for (const Project& p : projects) {
    if (PathKey(p.path) == key) return p;
  }
  return std::nullopt;
}

std::pair<Settings, Status> Load(const std::string& path) {
  Settings defaults;
  if (path.empty()) return {defaults, {}};
  auto bytes = sys::ReadRegularFile(path, 1 << 20);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return {defaults, {}};
    return {defaults, bytes.error()};
  }
  Settings empty;
  auto doc = json::Parse(*bytes);
  if (!doc) return {empty, doc.error()};
  if (!doc->is_object()) return {empty, errors::New("auto-share settings are not a JSON object")};
  Settings out;
  if (Status s = DecodeAuto(doc->Find("auto"), out.auto_); !s) return {empty, s};
  if (const json::Value* ps = doc->Find("projects"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_array()) return {empty, errors::New("auto-share settings: \"projects\" is not a list")};
    for (const json::Value& p : ps->items()) {
      if (!p.is_object()) return {empty, errors::New("auto-share settings: a project is not an object")};
      out.projects.push_back({TextOf(p, "path"), BoolOf(p, "enabled"), TextOf(p, "visibility")});
    }
  }
  out.schema_version = std::string(kSchemaVersion);
  return {out, {}};
}

std::optional<Marker> LoadMarker(const std::string& dir) {
  auto bytes = sys::ReadRegularFile(fs::path(dir) / ".wispen" / "share.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  Marker m;
  m.schema_version = TextOf(*doc, "schema_version");
  if (!DecodeAuto(doc->Find("auto"), m.auto_)) return std::nullopt;
  return m;
}

AutoDecision Resolve(const std::string& dir, const Settings& settings) {
  AutoDecision walk;
  bool decided = false;
  const std::string global = settings.Global();
  std::string cleaned = sys::TrimSpace(dir).empty() ? "" : Clean(dir);
  if (!cleaned.empty() && Rooted(cleaned)) {
    std::map<std::string, Project> by_key;
    for (const Project& p : settings.projects) {
      std::string key = PathKey(p.path);
      if (!key.empty()) by_key.emplace(key, p);
    }
    fs::path current = cleaned;
    for (int i = 0; i < 64 && !decided; ++i) {
      const std::string here = current.string();
      auto found = by_key.find(PathKey(here));
      const Project* project = found == by_key.end() ? nullptr : &found->second;
      if (auto marker = LoadMarker(here)) {
        if (!marker->auto_.enabled) {
          walk = AutoDecision{};
          walk.source = "marker";
          walk.project = here;
          if (project != nullptr && project->enabled) walk.overridden = here;
          decided = true;
          break;
        }
        if (project == nullptr && walk.untrusted_marker.empty()) walk.untrusted_marker = here;
      }
      if (project != nullptr) {
        walk.enabled = project->enabled;
        walk.visibility = project->visibility;
        walk.source = "project";
        walk.project = here;
        decided = true;
        break;
      }
      fs::path parent = current.parent_path();
      if (parent == current || parent.empty()) break;
      current = parent;
    }
  }
  const std::string untrusted = walk.untrusted_marker;
  if (!decided) {
    if (global == "on") {
      walk.enabled = true;
      walk.visibility = settings.auto_.visibility;
      walk.source = "user";
    } else {
      walk.enabled = false;
      walk.source.clear();
    }
  }
  if (global == "off") {
    AutoDecision off;
    off.source = "user";
    off.untrusted_marker = untrusted;
    if (walk.enabled && walk.source == "project") off.overridden = walk.project;
    return off;
  }
  walk.untrusted_marker = untrusted;
  return walk;
}

std::pair<bool, std::string> ForHook(const std::string& settings_path, const std::string& dir) {
  auto [settings, err] = Load(settings_path);
  if (!err) return {false, ""};
  AutoDecision d = Resolve(dir, settings);
  if (!d.enabled) return {false, ""};
  return {true, d.visibility};
}

}  // namespace wispen::morvellanobserve::shareauto
