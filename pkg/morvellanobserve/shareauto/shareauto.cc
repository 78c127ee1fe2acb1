#include "pkg/morvellanobserve/shareauto/shareauto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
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

void WriteAuto(json::Writer& w, const Auto& a, bool with_state) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(a.enabled);
  if (with_state && !a.state.empty()) {
    w.Key("state");
    w.String(a.state);
  }
  if (!a.visibility.empty()) {
    w.Key("visibility");
    w.String(a.visibility);
  }
  w.EndObject();
}

// Creates `path` exclusively with `mode` set on it; ".share.json.<random>.tmp"
// names are drawn until one is free.
Result<std::pair<int, std::string>> CreateTemp(const fs::path& dir, uint32_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = crypto::RandomBytes(8);
    if (!random) return random.error();
    const std::string tmp =
        (dir /
         (".share.json." +
          crypto::Hex(reinterpret_cast<const uint8_t*>(random->data()), random->size()) + ".tmp"))
            .string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sys::ErrnoError(errno, "open", tmp);
    }
    if (::fchmod(fd, mode) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sys::ErrnoError(e, "chmod", tmp);
    }
    return std::pair{fd, tmp};
  }
  return errors::Errorf("open {}: no free temporary name", (dir / ".share.json.*.tmp").string());
}

// The one atomic JSON write behind Save and SaveMarker.
Status writeJSON(const std::string& path, const std::string& json, uint32_t dir_mode,
                 uint32_t file_mode) {
  const fs::path target(path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return errors::Errorf("mkdir {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), dir_mode);
  }
  auto created = CreateTemp(dir, file_mode);
  if (!created) return created.error();
  auto [fd, tmp] = *created;
  const std::string bytes = json + "\n";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sys::ErrnoError(e, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "rename", tmp);
  }
  return {};
}

}  // namespace

std::function<std::string()> HookPath = DefaultHookPath;

std::string DefaultPath() {
  if (auto env = sys::Getenv(kSettingsFileEnv.data())) {
    std::string_view trimmed = sys::TrimSpace(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return HookPath();
}

std::string MarkerPath(std::string_view dir) {
  return sys::JoinPathText(std::string(dir), ".wispen/share.json");
}

std::string EncodeSettings(const Settings& settings) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("schema_version");
  w.String(kSchemaVersion);
  w.Key("auto");
  WriteAuto(w, settings.auto_, true);
  if (!settings.projects.empty()) {
    w.Key("projects");
    w.BeginArray();
    for (const Project& p : settings.projects) {
      w.BeginObject();
      w.Key("path");
      w.String(p.path);
      w.Key("enabled");
      w.Bool(p.enabled);
      if (!p.visibility.empty()) {
        w.Key("visibility");
        w.String(p.visibility);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeMarker(const Marker& marker) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("schema_version");
  w.String(kSchemaVersion);
  w.Key("auto");
  WriteAuto(w, marker.auto_, false);
  w.EndObject();
  return w.Take();
}

Status Save(const std::string& path, const Settings& settings) {
  return writeJSON(path, EncodeSettings(settings), 0700, 0600);
}

Status SaveMarker(const std::string& dir, const Marker& marker) {
  return writeJSON(MarkerPath(dir), EncodeMarker(marker), 0755, 0644);
}

void Settings::SetGlobal(std::string_view state) {
  auto_.state = std::string(state);
  auto_.enabled = state == "on";
}

bool SamePath(std::string_view a, std::string_view b) {
  const std::string key = PathKey(a);
  return !key.empty() && key == PathKey(b);
}

std::string DefaultHookPath() {
  std::string home = AccountHome();
  if (home.empty()) return "";
  return sys::JoinPathText(std::move(home), ".wispen/endpoint/share.json");
}

std::string Settings::Global() const {
  if (auto_.state == "on" || auto_.state == "off") return auto_.state;
  return auto_.enabled ? "on" : "";
}

std::string PathKey(std::string_view path) {
  if (sys::TrimSpace(path).empty()) return "";
  std::string cleaned = Clean(path);
  char resolved[PATH_MAX];
  return ::realpath(cleaned.c_str(), resolved) != nullptr ? std::string(resolved) : cleaned;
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
    if (!ps->is_array())
      return {empty, errors::New("auto-share settings: \"projects\" is not a list")};
    for (const json::Value& p : ps->items()) {
      if (!p.is_object())
        return {empty, errors::New("auto-share settings: a project is not an object")};
      out.projects.push_back({TextOf(p, "path"), BoolOf(p, "enabled"), TextOf(p, "visibility")});
    }
  }
  out.schema_version = std::string(kSchemaVersion);
  return {out, {}};
}

std::optional<Marker> LoadMarker(const std::string& dir) {
  auto bytes = sys::ReadRegularFile(MarkerPath(dir), 1 << 20);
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
      // With no project listed there is nothing to match: the folder's real
      // path (a lookup of each of its components) is not asked for.
      auto found = by_key.empty() ? by_key.end() : by_key.find(PathKey(here));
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
  // Only a listed project or the user's "on" can turn sharing on; a marker
  // in the folders above can only turn it off. With neither, the walk up
  // the folders (a marker read in each) cannot change the answer.
  if (settings.projects.empty() && settings.Global() != "on") return {false, ""};
  AutoDecision d = Resolve(dir, settings);
  if (!d.enabled) return {false, ""};
  return {true, d.visibility};
}

}  // namespace wispen::morvellanobserve::shareauto
