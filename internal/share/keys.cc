// The share-keys file and the forwarding state as sharing sees it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "internal/share/share.h"
#include "lib/json/mapping.h"
#include "lib/statefile/statefile.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/accounthome/accounthome.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::share {

namespace mo = morvellanobserve;

namespace {

struct KeyEntry {
  std::string key;
};
template <std::same_as<KeyEntry> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"key", &T::key}};
}

struct KeysFile {
  std::string schema_version;
  std::map<std::string, KeyEntry> traces;
};
template <std::same_as<KeysFile> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"schema_version", &T::schema_version},
                    json::Field{"traces", &T::traces}};
}

struct ManagedIngestPart {
  bool enabled = false;
  std::string privacy_mode;
  std::string metadata_hash;
};
template <std::same_as<ManagedIngestPart> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"enabled", &T::enabled},
                    json::Field{"privacy_mode", &T::privacy_mode},
                    json::Field{"metadata_hash", &T::metadata_hash}};
}
struct ConfigPart {
  std::optional<ManagedIngestPart> managed_ingest;
};
template <std::same_as<ConfigPart> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"managed_ingest", &T::managed_ingest}};
}

// The configuration file read and decoded, or nullopt when it is unreadable
// or invalid.
std::optional<ConfigPart> ReadConfigPart(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return std::nullopt;
  ConfigPart c;
  if (!json::Unmarshal(*bytes, c)) return std::nullopt;
  return c;
}

std::string NormalizedHashOrOmit(std::string_view mode) {
  auto h = mo::NormalizeMetadataHash(mode);
  return h ? *h : std::string(mo::kMetadataHashOmit);
}

}  // namespace

Result<fs::path> shareKeysPath() {
  auto home = mo::accounthome::Lookup();
  if (!home || home->empty()) {
    std::string cause = home ? "the home directory is empty" : home.error().Message();
    return errors::Errorf("find the home directory for share-keys.json: {}", cause);
  }
  return fs::path(*home) / ".wispen" / "endpoint" / "share-keys.json";
}

Result<shareKeysDoc> loadShareKeys(const fs::path& path) {
  shareKeysDoc doc;
  auto bytes = statefile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return doc;
    return bytes.error();
  }
  KeysFile file;
  if (wispen::Status st = json::Unmarshal(*bytes, file); !st) {
    return errors::Wrap(st.error(), "{}", path.string());
  }
  doc.SchemaVersion = file.schema_version;
  for (auto& [id, entry] : file.traces) doc.Traces[id] = std::move(entry.key);
  return doc;
}

Result<std::string> recordedShareKey(std::string_view external_id) {
  auto path = shareKeysPath();
  if (!path) return path.error();
  auto doc = loadShareKeys(*path);
  if (!doc) return doc.error();
  auto it = doc->Traces.find(std::string(external_id));
  if (it == doc->Traces.end()) return std::string();
  auto key = mo::ParseMetadataHashKey(it->second);
  if (!key) return errors::Wrap(key.error(), "{}: the key of {}", path->string(), external_id);
  return *key;
}

Result<std::string> recordShareKey(std::string_view external_id, std::string_view key,
                                   bool replace) {
  auto path = shareKeysPath();
  if (!path) return path.error();
  if (wispen::Status st = sys::MkdirAll(path->parent_path(), 0700); !st) return st.error();
  const fs::path lock_path = path->string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sys::ErrnoError(errno, "open", lock_path);
  auto finish = [&](Result<std::string> result) -> Result<std::string> {
    if (::close(fd) != 0 && result) return sys::ErrnoError(errno, "close", lock_path);
    return result;
  };
  auto lock = mo::filelock::Exclusive(fd);
  if (!lock) return finish(lock.error());
  auto doc = loadShareKeys(*path);
  if (!doc) return finish(doc.error());
  const std::string id(external_id);
  auto it = doc->Traces.find(id);
  if (it != doc->Traces.end() && !replace) {
    auto existing = mo::ParseMetadataHashKey(it->second);
    if (!existing) return finish(existing.error());
    return finish(*existing);
  }
  if (key.empty()) {
    if (it == doc->Traces.end()) return finish(std::string());
    doc->Traces.erase(it);
  } else {
    doc->Traces[id] = std::string(key);
  }
  KeysFile file;
  file.schema_version = "1";
  for (const auto& [tid, k] : doc->Traces) file.traces[tid] = KeyEntry{k};
  json::WriteOptions opts;
  opts.indent = true;
  std::string text = json::Marshal(file, opts) + "\n";
  if (wispen::Status st = runtimelog::sysacl::posix::WriteUserSecretFile(*path, text); !st) {
    return finish(errors::Wrap(st.error(), "record the key of shared trace {}", external_id));
  }
  return finish(std::string(key));
}

Result<std::string> proposedShareKey(std::string_view external_id, const shareForwarding& fwd) {
  auto recorded = recordedShareKey(external_id);
  if (!recorded) return recorded.error();
  if (!recorded->empty()) return *recorded;
  if (!fwd.metadataOnly || fwd.hash == mo::kMetadataHashPlain) return std::string();
  std::string key = fwd.key;
  if (key.empty()) {
    auto fresh = mo::NewMetadataHashKey();
    if (!fresh) {
      return errors::Wrap(fresh.error(), "make a key for shared trace {}", external_id);
    }
    key = *fresh;
  }
  return recordShareKey(external_id, key, false);
}

std::string recordedPrivacyMode(std::string_view mode) {
  if (sys::TrimSpace(mode).empty()) return std::string(managedprivacy::kStandard);
  auto m = managedprivacy::Normalize(mode);
  return m ? *m : std::string(managedprivacy::kMetadataOnly);
}

std::string enrolledPrivacyMode(bool user_mode) {
  auto e = morvellan::LoadEnrollment(user_mode);
  if (!e) return std::string(managedprivacy::kMetadataOnly);
  return recordedPrivacyMode(e->PrivacyMode);
}

CloudConnection unreadableCloudConnection(const fs::path& enrollment_path,
                                          const fs::path& config_path) {
  int fd = ::open(enrollment_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EACCES && errno != EPERM) return {};
  auto cfg = ReadConfigPart(config_path);
  if (!cfg) return {false, std::string(managedprivacy::kMetadataOnly)};
  if (cfg->managed_ingest && cfg->managed_ingest->enabled) {
    return {true, recordedPrivacyMode(cfg->managed_ingest->privacy_mode)};
  }
  return {};
}

std::string unreadableMetadataHash(const fs::path& config_path, const fs::path& key_path) {
  if (auto cfg = ReadConfigPart(config_path); cfg && cfg->managed_ingest) {
    return NormalizedHashOrOmit(cfg->managed_ingest->metadata_hash);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(key_path, ec))) return std::string(mo::kMetadataHashPlain);
  return std::string(mo::kMetadataHashOmit);
}

CloudConnection defaultCloudConnection() {
  for (bool user_mode : {true, false}) {
    if (morvellan::Connected(user_mode)) return {true, enrolledPrivacyMode(user_mode)};
  }
  return unreadableCloudConnection(morvellan::EnrollmentPath(false),
                                   runtimelog::config::SystemConfigPath());
}

MetadataHashSetting defaultMetadataHashSetting() {
  for (bool user_mode : {true, false}) {
    if (!morvellan::Connected(user_mode)) continue;
    auto e = morvellan::LoadEnrollment(user_mode);
    std::string hash =
        e ? NormalizedHashOrOmit(e->MetadataHash) : std::string(mo::kMetadataHashOmit);
    return {hash, morvellan::MetadataHashKeyPath(user_mode)};
  }
  const fs::path key_path = morvellan::MetadataHashKeyPath(false);
  return {unreadableMetadataHash(runtimelog::config::SystemConfigPath(), key_path), key_path};
}

std::function<CloudConnection()> cloudConnection = defaultCloudConnection;
std::function<MetadataHashSetting()> metadataHashSetting = defaultMetadataHashSetting;

shareForwarding currentShareForwarding() {
  shareForwarding fwd;
  if (cloudConnection().privacy_mode != managedprivacy::kMetadataOnly) return fwd;
  fwd.metadataOnly = true;
  MetadataHashSetting setting = metadataHashSetting();
  fwd.hash = setting.hash;
  if (fwd.hash != mo::kMetadataHashPlain) {
    auto key = morvellan::ReadMetadataHashKey(setting.key_path);
    if (key) {
      fwd.key = *key;
    } else {
      fwd.keyErr = key.error();
    }
  }
  return fwd;
}

Result<std::optional<mo::MetadataDigest>> forwardingMetadata() {
  const shareForwarding fwd = currentShareForwarding();
  if (!fwd.metadataOnly) return std::optional<mo::MetadataDigest>();
  if (fwd.hash == mo::kMetadataHashPlain) {
    auto d = mo::NewMetadataDigest(mo::kMetadataHashPlain, "");
    if (!d) return d.error();
    return std::optional<mo::MetadataDigest>(std::move(*d));
  }
  if (fwd.keyErr) {
    return errors::Wrap(*fwd.keyErr,
                        "this endpoint forwards Metadata-only with {} hashes, but its key cannot "
                        "be read",
                        fwd.hash);
  }
  auto d = mo::NewMetadataDigest(fwd.hash, fwd.key);
  if (!d) return d.error();
  return std::optional<mo::MetadataDigest>(std::move(*d));
}

bool shareKeyedIDShape(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u}) {
    if (id[i] != '-') return false;
  }
  return id[14] == '8' && id[19] == 'a';
}

Result<bool> shareIDsName(const std::vector<std::string>& ids, std::string_view key,
                          std::string_view name) {
  std::optional<mo::MetadataDigest> digest;
  if (!key.empty()) {
    auto d = mo::NewMetadataDigest(mo::kMetadataHashKeyed, key);
    if (!d) return d.error();
    digest = std::move(*d);
  }
  for (const auto& id : ids) {
    if (mo::EventID(digest ? &*digest : nullptr, id) == name) return true;
  }
  return false;
}

}  // namespace wispen::share
