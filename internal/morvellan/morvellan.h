// The read side of the endpoint's cloud connection files: where the
// connection folder and its records lie in each mode's base directory, the
// enrolment record, whether the endpoint counts as connected, and the
// metadata-hash key beside them. Writes nothing. Depends on the endpoint
// configuration's places, lib/json and the event library's key parser.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::morvellan {

namespace fs = std::filesystem;

inline constexpr errors::Sentinel ErrNotConnected{
    "this endpoint is not connected to Morvellan managed ingest"};

// enrollment.json. Readers accept any key order and ignore unknown keys.
struct Enrollment {
  std::string InstallID;
  std::string IngestURL;
  std::string DashboardURL;
  std::string DeviceID;
  std::string KeyPrefix;
  std::string OrganizationID;
  std::string OrganizationName;
  std::string Email;
  std::string EnrolledAt;
  std::string ExpiresAt;
  std::string VectorBin;
  std::string VectorVersion;
  std::string PrivacyMode;
  std::string MetadataHash;
};

// The `morvellan` folder in the base directory of the mode (user mode true)
// and the files in it.
fs::path Dir(bool user_mode);
fs::path EnrollmentPath(bool user_mode);
fs::path VectorConfigPath(bool user_mode);
fs::path ConnectPendingPath(bool user_mode);
// vector-secrets.json: the device key in the form Vector's file secret backend
// reads; vector-data: Vector's data folder (checkpoints).
fs::path SecretsPath(bool user_mode);
fs::path DataDir(bool user_mode);
// `metadata-hash-key` directly in the mode's base directory.
fs::path MetadataHashKeyPath(bool user_mode);

// The cloud's device-key prefix ("wsp_device_" unless the build says otherwise).
std::string_view DeviceKeyPrefix();

// The text of vector-secrets.json: {"device_key":"<key JSON-escaped>"} and a
// newline, nothing else.
std::string SecretsFileContent(std::string_view device_key);

// The mode's enrolment record. A missing file is ErrNotConnected; any other
// read failure is returned unchanged (a permission error stays one); a file
// that does not parse is "enrollment record %s is not valid JSON: %w".
Result<Enrollment> LoadEnrollment(bool user_mode);

// True when vector.toml and enrollment.json of the mode exist and no connect
// of that mode is pending (no connect-pending marker).
bool Connected(bool user_mode);

// The key of a key file: 64 hexadecimal characters after trailing white
// space is trimmed. Read and parse errors are "%s: %w" with the path.
Result<std::string> ReadMetadataHashKey(const fs::path& path);

}  // namespace wispen::morvellan
