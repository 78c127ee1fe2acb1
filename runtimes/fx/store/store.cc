// Listing of the fx session store and its manifests.
#include "runtimes/fx/store/store.h"

#include <algorithm>
#include <filesystem>

#include "runtimes/fx/store/store_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/json.h"
#include "lib/sys/sys.h"

namespace wispen::fxsession {

namespace fs = std::filesystem;

Result<std::string> DefaultSessionsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::New("resolve home directory: $HOME is not defined");
  if (sys::TrimSpace(*home).empty()) return errors::New("home directory is empty");
  return (fs::path(*home) / ".fx" / "sessions").string();
}

Status ValidateSessionID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxSessionIDBytes && id != "." && id != "..";
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (ok) return {};
  std::string quoted;
  json::AppendQuoted(quoted, id);
  return errors::Errorf("invalid fx session id {}", quoted);
}

Result<Manifest> ReadManifest(const std::string& path) {
  auto info = sessionfs::Stat(path);
  if (!info) return info.error();
  if (info->size > kMaxManifestBytes) {
    return errors::Errorf("fx manifest {} is {} bytes, over the {}-byte limit", path, info->size,
                          kMaxManifestBytes);
  }
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return bytes.error();
  Manifest m;
  if (auto s = json::Unmarshal(*bytes, m); !s)
    return errors::Wrap(s.error(), "fx manifest {}", path);
  if (m.SchemaVersion != 3) {
    return errors::Errorf("fx manifest {}: unsupported schema version {}", path, m.SchemaVersion);
  }
  if (m.EventLogBytes < 0) return errors::Errorf("fx manifest {}: negative event_log_bytes", path);
  return m;
}

bool Store::Exists() const {
  auto info = sessionfs::Stat(Dir);
  return info && info->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  auto entries = sessionfs::ReadDir(Dir);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return std::vector<SessionRef>{};
    return errors::Wrap(entries.error(), "read fx sessions directory");
  }
  std::vector<SessionRef> out;
  for (const sessionfs::DirEntry& e : *entries) {
    if (!e.IsDir() || !ValidateSessionID(e.name)) continue;
    SessionRef ref;
    ref.ID = e.name;
    ref.Dir = (fs::path(Dir) / e.name).string();
    ref.EventsLog = (fs::path(ref.Dir) / "events.jsonl").string();
    auto log = sessionfs::Stat(ref.EventsLog);
    if (!log || log->IsDir()) continue;
    ref.ModTimeUnixMS = log->ModTimeUnixMS();
    ref.SizeBytes = log->size;
    if (auto m = ReadManifest((fs::path(ref.Dir) / "session.json").string())) {
      ref.Manifest = std::move(*m);
    }
    out.push_back(std::move(ref));
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.ModTimeUnixMS != b.ModTimeUnixMS) return a.ModTimeUnixMS < b.ModTimeUnixMS;
    return a.ID < b.ID;
  });
  return out;
}

Result<Store> NewStore(const std::string& dir) {
  if (!sys::TrimSpace(dir).empty()) return Store{dir};
  auto def = DefaultSessionsDir();
  if (!def) return def.error();
  return Store{*def};
}

}  // namespace wispen::fxsession
