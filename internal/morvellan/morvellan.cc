#include "internal/morvellan/morvellan.h"

#include <sys/stat.h>

#include <tuple>

#include "internal/endpoint/config/config.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/metadata.h"

namespace wispen::morvellan {

template <std::same_as<Enrollment> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{json::Field{"install_id", &T::InstallID},
                    json::Field{"ingest_url", &T::IngestURL},
                    json::Field{"dashboard_url", &T::DashboardURL},
                    json::Field{"device_id", &T::DeviceID},
                    json::Field{"key_prefix", &T::KeyPrefix},
                    json::Field{"organization_id", &T::OrganizationID},
                    json::Field{"organization_name", &T::OrganizationName, json::kOmitEmpty},
                    json::Field{"email", &T::Email, json::kOmitEmpty},
                    json::Field{"enrolled_at", &T::EnrolledAt},
                    json::Field{"expires_at", &T::ExpiresAt, json::kOmitEmpty},
                    json::Field{"vector_bin", &T::VectorBin, json::kOmitEmpty},
                    json::Field{"vector_version", &T::VectorVersion, json::kOmitEmpty},
                    json::Field{"privacy_mode", &T::PrivacyMode, json::kOmitEmpty},
                    json::Field{"metadata_hash", &T::MetadataHash, json::kOmitEmpty}};
}

namespace {

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path Dir(bool user_mode) { return endpoint::config::BaseDir(user_mode) / "morvellan"; }
fs::path EnrollmentPath(bool user_mode) { return Dir(user_mode) / "enrollment.json"; }
fs::path VectorConfigPath(bool user_mode) { return Dir(user_mode) / "vector.toml"; }
fs::path ConnectPendingPath(bool user_mode) { return Dir(user_mode) / "connect-pending"; }
fs::path SecretsPath(bool user_mode) { return Dir(user_mode) / "vector-secrets.json"; }
fs::path DataDir(bool user_mode) { return Dir(user_mode) / "vector-data"; }

std::string_view DeviceKeyPrefix() { return WISPEN_DEVICE_KEY_PREFIX; }

std::string SecretsFileContent(std::string_view device_key) {
  std::string out = "{\"device_key\":";
  json::AppendQuoted(out, device_key);
  out += "}\n";
  return out;
}

fs::path MetadataHashKeyPath(bool user_mode) {
  return endpoint::config::BaseDir(user_mode) / "metadata-hash-key";
}

Result<Enrollment> LoadEnrollment(bool user_mode) {
  const fs::path path = EnrollmentPath(user_mode);
  auto bytes = sys::ReadFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return Error(ErrNotConnected);
    return bytes.error();
  }
  Enrollment e;
  if (Status st = json::Unmarshal(*bytes, e); !st) {
    return errors::Wrap(st.error(), "enrollment record {} is not valid JSON", path.string());
  }
  return e;
}

bool Connected(bool user_mode) {
  if (!Exists(VectorConfigPath(user_mode))) return false;
  if (!Exists(EnrollmentPath(user_mode))) return false;
  return !Exists(ConnectPendingPath(user_mode));
}

Result<std::string> ReadMetadataHashKey(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return errors::Wrap(bytes.error(), "{}", path.string());
  auto key = morvellanobserve::ParseMetadataHashKey(*bytes);
  if (!key) return errors::Wrap(key.error(), "{}", path.string());
  return *key;
}

}  // namespace wispen::morvellan
