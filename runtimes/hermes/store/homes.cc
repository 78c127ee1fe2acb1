#include "runtimes/hermes/store/homes.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "internal/runtimelog/config/config.h"
#include "runtimes/hermes/store/hermessession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/state_file.h"
#include "lib/crypto/crypto.h"
#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::hermessession {
namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::sessions>("Hermes");

constexpr auto kHomesFile =
    sessionsync::VersionOneStateFile<SessionHomes, &SessionHomes::sessions>("Hermes session home");

using detail::Trim;

using detail::Lower;

std::string Join(const std::string& dir, const std::string& name) {
  return detail::Clean(dir + "/" + name);
}

std::string Dir(const std::string& path) {
  std::string clean = detail::Clean(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Base(const std::string& path) {
  std::string clean = detail::Clean(path);
  if (clean == "/") return "/";
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The HOME directory; "" when unset or blank.
std::string SystemHome() { return Trim(sys::GetenvOr("HOME")); }

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

namespace detail {

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return sys::ErrnoError(errno, "getwd");
  return Clean(std::string(buf) + "/" + path);
}

std::string nativeRoot(const std::string& user_home) {
  if (Trim(user_home).empty()) return "";
  return Join(user_home, ".hermes");
}

std::string resolveExisting(const std::string& path) {
  std::string clean = Clean(path);
  std::string head = clean;
  std::vector<std::string> tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = Join(out, *it);
      return out;
    }
    std::string parent = Dir(head);
    if (parent == head) return path;
    tail.push_back(Base(head));
    head = parent;
  }
}

bool pathWithin(const std::string& path, const std::string& root) {
  std::string p = resolveExisting(path);
  std::string r = resolveExisting(root);
  if (p.empty() || r.empty() || (p[0] == '/') != (r[0] == '/')) return false;
  if (p == r || r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool IsProfileDir(const std::string& path) {
  std::string clean = Clean(path);
  if (clean == "/" || clean == ".") return false;
  return Base(Dir(clean)) == "profiles";
}

bool ValidProfileName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  for (const char* reserved : {"hermes", "test", "tmp", "root", "sudo"}) {
    if (name == reserved) return false;
  }
  return true;
}

std::string ExpandEnv(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i;
    std::string name;
    size_t end = 0;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close != std::string::npos) {
        name = text.substr(i + 2, close - i - 2);
        end = close + 1;
      }
    }
    if (end == 0) {
      size_t j = i + 1;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      if (j == i + 1) {
        out.push_back(text[i++]);
        continue;
      }
      name = text.substr(i + 1, j - i - 1);
      end = j;
    }
    std::optional<std::string> value = name.empty() ? std::nullopt : sys::Getenv(name.c_str());
    if (value) {
      out += *value;
    } else {
      out += text.substr(start, end - start);
    }
    i = end;
  }
  return out;
}

std::string activeProfile(const std::string& root) {
  auto bytes = sessionfs::ReadFile(Join(root, "active_profile"));
  if (!bytes || !json::ValidUtf8(*bytes)) return "";
  std::string name = Trim(*bytes);
  if (name.empty() || name == "default") return "";
  return name;
}

Result<std::string> profileDir(const std::string& root, const std::string& name) {
  std::string lower = Lower(name);
  if (lower == "default") return root;
  const std::string marker = Join(root, "active_profile");
  if (!ValidProfileName(lower)) {
    return errors::Errorf("Hermes active profile {:?} in {} is not a valid profile name", name,
                          marker);
  }
  std::string dir = Join(Join(root, "profiles"), lower);
  auto info = sessionfs::Stat(dir);
  if (!info || !info->IsDir()) {
    return errors::Errorf("Hermes active profile {:?} in {} does not exist: {} is not a directory",
                          name, marker, dir);
  }
  return dir;
}

bool homeStoreGone(const std::string& home) {
  auto info = sessionfs::Stat(Join(home, "state.db"));
  return !info && errors::Is(info.error(), sys::ErrNotExist);
}

}  // namespace detail

Result<std::string> HomeOverride(const std::string& user_home) {
  std::string value = Trim(sys::GetenvOr("HERMES_HOME"));
  if (value.empty()) return std::string();
  std::string text = detail::ExpandEnv(value);
  std::string home = Trim(user_home).empty() ? SystemHome() : user_home;
  if (!Trim(home).empty()) {
    if (auto expanded = homepath::ExpandTilde(text, home)) text = *expanded;
  }
  auto abs = detail::Abs(text);
  if (!abs) return errors::Wrap(abs.error(), "resolve HERMES_HOME {:?}", value);
  return *abs;
}

ResolvedHome resolveHome(const std::string& user_home) {
  ResolvedHome out;
  auto override_home = HomeOverride(user_home);
  if (!override_home) {
    out.error = override_home.error();
    return out;
  }
  const std::string& over = *override_home;
  if (!over.empty() && detail::IsProfileDir(over)) {
    out.home = over;
    out.profile_home = over;
    return out;
  }
  std::string root = detail::nativeRoot(user_home);
  if (root.empty() || (!over.empty() && !detail::pathWithin(over, root))) root = over;
  if (root.empty()) {
    out.error = errors::New("resolve Hermes home: home directory is empty");
    return out;
  }
  out.home = over.empty() ? root : over;
  std::string profile = detail::activeProfile(root);
  if (profile.empty()) {
    out.profile_home = out.home;
    return out;
  }
  auto dir = detail::profileDir(root, profile);
  if (!dir) {
    out.error = dir.error();
    return out;
  }
  out.profile_home = *dir;
  return out;
}

std::string DefaultDBPath() {
  ResolvedHome r = resolveHome(SystemHome());
  if (!r.error) return Join(r.profile_home, "state.db");
  if (!r.home.empty()) return Join(r.home, "state.db");
  return (std::filesystem::temp_directory_path() / "hermes" / "state.db").string();
}

std::string Profile(const std::string& home) {
  return detail::IsProfileDir(home) ? Base(home) : "default";
}

std::string canonicalHome(const std::string& path) {
  auto abs = detail::Abs(path);
  return detail::resolveExisting(abs ? *abs : path);
}

bool SameHome(const std::string& a, const std::string& b) {
  return canonicalHome(a) == canonicalHome(b);
}

std::string StateFileName(const std::string& prefix, const std::string& home) {
  const std::string canonical = canonicalHome(home);
  std::string root = detail::nativeRoot(SystemHome());
  if (!root.empty() && canonicalHome(root) == canonical) return prefix + ".json";
  auto digest = crypto::Sha256(canonical);
  return fmt::format("{}-{}-{}.json", prefix, Profile(home), crypto::Hex(digest.data(), 6));
}

std::string DefaultStatePath(const std::string& home) {
  std::string user = SystemHome();
  std::string base = user.empty() ? (std::filesystem::temp_directory_path() / "wispen").string()
                                  : Join(user, ".wispen");
  return Join(Join(Join(base, "endpoint"), "state"), StateFileName("hermes", home));
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

Result<State> LoadStateSeeded(const std::string& path, const std::string& legacy) {
  auto state = LoadState(path);
  if (!state) return state.error();
  if (legacy.empty() || legacy == path || (state->sessions && !state->sessions->empty())) {
    return state;
  }
  return LoadState(legacy);
}

std::string SessionHomesPath(const std::string& state_path) {
  if (state_path.empty()) return "";
  std::string dir = Dir(state_path);
  return dir == "." ? "hermes-session-homes.json" : Join(dir, "hermes-session-homes.json");
}

Status assignEventIDHomes(const std::string& homes_path, const std::string& canonical_home,
                          const std::vector<std::string>& session_ids, State& state) {
  if (homes_path.empty() || session_ids.empty()) return {};
  return kHomesFile.Update(homes_path, [&](SessionHomes& homes) {
    if (!homes.sessions) homes.sessions.emplace();
    if (!state.sessions) state.sessions.emplace();
    bool changed = false;
    for (const std::string& id : session_ids) {
      Cursor& cur = (*state.sessions)[id];
      auto pin = homes.sessions->find(id);
      const bool pinned = pin != homes.sessions->end();
      if (!cur.started && cur.last_message_id <= 0) {
        if (!pinned || pin->second == canonical_home || detail::homeStoreGone(pin->second)) {
          if (!pinned || pin->second != canonical_home) {
            (*homes.sessions)[id] = canonical_home;
            changed = true;
          }
          cur.keyed_by_home = false;
        } else {
          cur.keyed_by_home = true;
        }
      } else if (!pinned && !cur.keyed_by_home) {
        (*homes.sessions)[id] = canonical_home;
        changed = true;
      }
    }
    return changed;
  });
}

std::string ResolveDBPath(const std::string& db) {
  if (sys::TrimSpace(db).empty()) return DefaultDBPath();
  auto abs = detail::Abs(db);
  return abs ? *abs : db;
}

std::string SystemStateDir(bool user_mode) {
  if (user_mode) return "";
  std::string log;
  if (auto cfg = runtimelog::config::Load(false); cfg && !cfg->log_path.empty()) {
    log = cfg->log_path;
  } else {
    log = runtimelog::config::SystemLogPath().string();
  }
  if (log.empty()) return "";
  std::string dir = Dir(log);
  return dir == "." ? "" : dir;
}

std::string ResolveStatePath(const std::string& state, const std::string& db, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  const std::string home = Dir(ResolveDBPath(db));
  if (user_mode) return DefaultStatePath(home);
  std::string dir = SystemStateDir(false);
  // A system cursor never lands in whatever folder the command ran from.
  if (dir.empty()) dir = (runtimelog::config::SystemBaseDir() / "state").string();
  return Join(dir, StateFileName("hermes-state", home));
}

std::string LegacyStatePath(const std::string& state, const std::string& db, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return "";
  const std::string home = Dir(ResolveDBPath(db));
  if (!SameHome(home, Dir(DefaultDBPath()))) return "";
  const std::string cursor = ResolveStatePath(state, db, user_mode);
  std::string legacy = Join(Dir(cursor), user_mode ? "hermes.json" : "hermes-state.json");
  return legacy == cursor ? "" : legacy;
}

}  // namespace wispen::hermessession
