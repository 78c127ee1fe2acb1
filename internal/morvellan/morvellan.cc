#include "internal/morvellan/morvellan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <tuple>

#include <fmt/core.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/civil/civil.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::morvellan {

template <std::same_as<Enrollment> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"install_id", &T::InstallID},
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

template <std::same_as<connectPending> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"started_at", &T::StartedAt},
                    json::Field{"reconnect", &T::Reconnect}};
}

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Removes a file; a missing one is success.
Status RemoveFile(const fs::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return sys::ErrnoError(errno, "remove", p);
}

// Removes a folder with everything in it; a missing one is success.
Status RemoveTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!ec || ec.value() == ENOENT) return {};
  return sys::ErrnoError(ec.value(), "remove", p);
}

}  // namespace

std::function<Result<std::string>(const fs::path&)> readFile = [](const fs::path& p) {
  return sys::ReadRegularFile(p, 1 << 20);
};

fs::path Dir(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "morvellan"; }
fs::path EnrollmentPath(bool user_mode) { return Dir(user_mode) / "enrollment.json"; }
fs::path VectorConfigPath(bool user_mode) { return Dir(user_mode) / "vector.toml"; }
fs::path ConnectPendingPath(bool user_mode) { return Dir(user_mode) / "connect-pending"; }
fs::path InstallIDPath(bool user_mode) { return Dir(user_mode) / "install-id"; }
fs::path SecretsPath(bool user_mode) { return Dir(user_mode) / "vector-secrets.json"; }
fs::path DataDir(bool user_mode) { return Dir(user_mode) / "vector-data"; }

std::string_view DeviceKeyPrefix() { return WISPEN_DEVICE_KEY_PREFIX; }

bool IsDeviceKey(std::string_view key) { return key.starts_with(DeviceKeyPrefix()); }

std::string SecretsFileContent(std::string_view device_key) {
  std::string out = "{\"device_key\":";
  json::AppendQuoted(out, device_key);
  out += "}\n";
  return out;
}

fs::path MetadataHashKeyPath(bool user_mode) {
  return runtimelog::config::BaseDir(user_mode) / "metadata-hash-key";
}

std::string FormatConnectionTime(std::chrono::system_clock::time_point t) {
  return civil::RFC3339(t, civil::Fraction::kTrimmed);
}

Result<std::string> EnrollmentText(const Enrollment& e) {
  Enrollment out = e;
  if (sys::TrimSpace(out.EnrolledAt).empty()) {
    out.EnrolledAt = std::string(kZeroTime);
  } else if (out.EnrolledAt != kZeroTime) {
    auto t = sys::ParseRFC3339(out.EnrolledAt);
    if (!t) return errors::Errorf("enrolled_at {:?} is not an RFC 3339 time", e.EnrolledAt);
    // A time past the clock's range is kept as written rather than clamped.
    if (!sys::OutsideClockRange(*t)) out.EnrolledAt = FormatConnectionTime(*t);
  }
  json::WriteOptions opts;
  opts.indent = true;
  return json::Marshal(out, opts) + "\n";
}

Status ensureDir(bool user_mode) {
  const fs::path dir = Dir(user_mode);
  if (Status st = sys::MkdirAll(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return sys::ErrnoError(errno, "chmod", dir);
  return user_mode ? runtimelog::sysacl::posix::SecureUserSecretDir(dir)
                   : runtimelog::sysacl::posix::SecureSecretDir(dir);
}

Status DecodeEnrollment(std::string_view text, Enrollment& e) { return json::Unmarshal(text, e); }

Result<Enrollment> LoadEnrollment(bool user_mode) {
  const fs::path path = EnrollmentPath(user_mode);
  auto bytes = readFile(path);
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

Status SaveEnrollment(bool user_mode, const Enrollment& e) {
  auto text = EnrollmentText(e);
  if (!text) return text.error();
  if (Status st = ensureDir(user_mode); !st) return st;
  return atomicfile::Write(EnrollmentPath(user_mode), *text, 0600);
}

Status WriteSecrets(bool user_mode, std::string_view device_key) {
  if (!IsDeviceKey(device_key)) {
    return errors::New("refusing to store a credential that is not a Wispen device key");
  }
  if (Status st = ensureDir(user_mode); !st) return st;
  const std::string text = SecretsFileContent(device_key);
  return user_mode ? runtimelog::sysacl::posix::WriteUserSecretFile(SecretsPath(user_mode), text)
                   : runtimelog::sysacl::posix::WriteSecretFile(SecretsPath(user_mode), text);
}

Result<std::string> ReadDeviceKey(bool user_mode) {
  const fs::path path = SecretsPath(user_mode);
  auto bytes = readFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return Error(ErrNotConnected);
    return bytes.error();
  }
  auto doc = json::Parse(*bytes);
  if (!doc) return errors::Wrap(doc.error(), "secrets file {} is not valid JSON", path.string());
  if (!doc->is_object()) {
    return errors::Wrap(errors::New("the file is not a JSON object"),
                        "secrets file {} is not valid JSON", path.string());
  }
  std::string key;
  for (const auto& m : doc->members()) {
    if (!m.value.is_string()) {
      return errors::Wrap(errors::Errorf("member {:?} is not a text", m.key),
                          "secrets file {} is not valid JSON", path.string());
    }
    // A repeated member counts as its last occurrence, as a decoder would.
    if (m.key == "device_key") key = m.value.text();
  }
  if (key.empty()) return errors::Errorf("secrets file {} has no {}", path.string(), "device_key");
  return key;
}

std::string ReadInstallID(bool user_mode) {
  auto bytes = readFile(InstallIDPath(user_mode));
  if (!bytes) return "";
  return std::string(sys::TrimSpace(*bytes));
}

Status WriteInstallID(bool user_mode, std::string_view id) {
  if (Status st = ensureDir(user_mode); !st) return st;
  return atomicfile::Write(InstallIDPath(user_mode), std::string(id) + "\n", 0600);
}

Status markConnectPending(bool user_mode, std::chrono::system_clock::time_point started,
                          bool reconnect) {
  if (Status st = ensureDir(user_mode); !st) return st;
  connectPending marker{FormatConnectionTime(started), reconnect};
  return atomicfile::Write(ConnectPendingPath(user_mode), json::Marshal(marker) + "\n", 0600);
}

Result<connectPending> loadConnectPending(bool user_mode) {
  const fs::path path = ConnectPendingPath(user_mode);
  auto bytes = readFile(path);
  if (!bytes) return bytes.error();
  connectPending marker;
  if (Status st = json::Unmarshal(*bytes, marker); !st) {
    return errors::Wrap(st.error(), "pending connect marker {} is not valid JSON", path.string());
  }
  return marker;
}

Status clearConnectPending(bool user_mode) { return RemoveFile(ConnectPendingPath(user_mode)); }

bool ConnectIncomplete(bool user_mode) { return Exists(ConnectPendingPath(user_mode)); }

bool Connected(bool user_mode) {
  if (!Exists(VectorConfigPath(user_mode))) return false;
  if (!Exists(EnrollmentPath(user_mode))) return false;
  return !Exists(ConnectPendingPath(user_mode));
}

Status RemoveState(bool user_mode, bool keep_credentials) {
  if (keep_credentials) {
    if (Status st = RemoveFile(VectorConfigPath(user_mode)); !st) return st;
    if (Status st = RemoveTree(DataDir(user_mode)); !st) return st;
    return RemoveFile(ConnectPendingPath(user_mode));
  }
  if (Status st = RemoveTree(Dir(user_mode)); !st) return st;
  return removeMetadataHashKey(user_mode);
}

}  // namespace wispen::morvellan
