#include "internal/endpoint/lifecycle/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/statefile/statefile.h"

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<RuntimeFile>) {
  return json::List{
      json::Field{"path", &RuntimeFile::Path},
      json::Field{"existed", &RuntimeFile::Existed},
      json::Field{"original", &RuntimeFile::Original, json::kOmitEmpty},
      json::Field{"sha256", &RuntimeFile::Sha256},
  };
}

constexpr auto JsonFields(json::Tag<Manifest>) {
  return json::List{
      json::Field{"created_at", &Manifest::CreatedAt},
      json::Field{"user_mode", &Manifest::UserMode},
      json::Field{"files", &Manifest::Files},
      json::Field{"backups", &Manifest::Backups, json::kOmitEmpty},
      json::Field{"harness_configs", &Manifest::HarnessConfigs, json::kOmitEmpty},
      json::Field{"service_label", &Manifest::ServiceLabel},
      json::Field{"log_path", &Manifest::LogPath},
      json::Field{"linger_enabled", &Manifest::LingerEnabled, json::kOmitEmpty},
      json::Field{"linger_detail", &Manifest::LingerDetail, json::kOmitEmpty},
      json::Field{"runtime_files", &Manifest::RuntimeFiles, json::kOmitEmpty},
  };
}

fileSnapshot snapshotFile(const std::string& path) {
  fileSnapshot snap;
  auto bytes = sys::ReadFile(path);
  if (!bytes) return snap;
  snap.Existed = true;
  snap.Data = std::move(*bytes);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) snap.Mode = st.st_mode & 0777;
  snap.Secret = runtimelog::sysacl::posix::IsSecretFile(path);
  return snap;
}

Status restoreFile(const std::string& path, const fileSnapshot& snapshot) {
  if (!snapshot.Existed) {
    (void)::unlink(path.c_str());
    return {};
  }
  if (snapshot.Secret) return runtimelog::sysacl::posix::WriteSecretFile(path, snapshot.Data);
  return atomicfile::Write(path, snapshot.Data, snapshot.Mode == 0 ? 0600 : snapshot.Mode);
}

void installRollback::Track(const std::string& path) {
  if (path.empty() || snapshots_.contains(path)) return;
  snapshots_.emplace(path, snapshotFile(path));
  tracked_.push_back(path);
}

void installRollback::Rollback(const Manifest& manifest) const {
  if (Started && Controller) (void)Controller->Unload();
  if (InventoryJob && InventoryChanged && !InventoryWasLoaded) (void)InventoryJob->Unload();
  if (SessionSyncJob && SessionSyncChanged && !SessionSyncWasLoaded) {
    (void)SessionSyncJob->Unload();
  }
  restoreBackups(manifest.Backups);
  for (auto it = tracked_.rbegin(); it != tracked_.rend(); ++it) {
    (void)restoreFile(*it, snapshots_.at(*it));
  }
  if (RestoreLogAccess) RestoreLogAccess();
  if (Started && WasRunning && Controller) (void)Controller->Load();
  if (InventoryJob && InventoryChanged && InventoryWasLoaded) (void)InventoryJob->Load();
  if (SessionSyncJob && (SessionSyncChanged || SessionSyncRemoved) && SessionSyncWasLoaded) {
    (void)SessionSyncJob->Load();
  }
}

void rollback(const Manifest& manifest) {
  restoreBackups(manifest.Backups);
  for (auto it = manifest.Files.rbegin(); it != manifest.Files.rend(); ++it) {
    (void)::unlink(it->c_str());
  }
}

fs::path manifestPath(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "install-manifest.json"; }

Result<fs::path> writeManifest(bool user_mode, const Manifest& manifest) {
  fs::path path = manifestPath(user_mode);
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  std::string data = json::Marshal(manifest, json::WriteOptions{.indent = true});
  if (auto st = atomicfile::Write(path, data, 0600); !st) return st.error();
  return path;
}

Result<Manifest> ReadManifest(bool user_mode) {
  fs::path path = manifestPath(user_mode);
  auto bytes = statefile::Read(path);
  if (!bytes) return bytes.error();
  Manifest m;
  if (auto st = json::Unmarshal(*bytes, m); !st) {
    return errors::Wrap(st.error(), "read {}", path.string());
  }
  return m;
}

namespace {

// The names in `dir` that start with `prefix` and end with ".bak", with
// something between, sorted.
std::vector<std::string> StampedBackups(const fs::path& file) {
  std::vector<std::string> names;
  const std::string prefix = file.filename().string() + ".wispen.";
  std::error_code ec;
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".bak")) {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back((file.parent_path() / n).string());
  return out;
}

// Writes over `path` (following a link as any plain write does), creating
// it owner-only when missing.
void PlainWrite(const std::string& path, const std::string& data) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::string> discoverBackups(const std::vector<std::string>& settings_files) {
  std::vector<std::string> out;
  for (const auto& file : settings_files) {
    if (file.empty()) continue;
    for (auto& b : StampedBackups(file)) out.push_back(std::move(b));
    std::string plain = file + ".wispen.bak";
    struct stat st {};
    if (::stat(plain.c_str(), &st) == 0) out.push_back(plain);
  }
  return out;
}

void restoreBackups(const std::vector<std::string>& backups) {
  for (const auto& backup : backups) {
    size_t cut = backup.rfind(".wispen.bak");
    if (cut == std::string::npos) cut = backup.rfind(".wispen.");
    if (cut == std::string::npos || cut == 0) continue;
    auto bytes = sys::ReadFile(backup);
    if (!bytes) continue;
    PlainWrite(backup.substr(0, cut), *bytes);
  }
}

}  // namespace wispen::endpoint::lifecycle
