// The endpoint's cloud connection files: the private connection folder in
// each mode's base directory with the enrolment record, the device key for
// Vector, the install id and the connect-pending marker; whether the endpoint
// counts as connected; and the metadata-hash key beside them with its access
// rules. Depends on the endpoint configuration's places, the secret-file and
// log-group layers, lib/json and the event library; knows nothing of the
// cloud's wire or of Vector's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// install-id: the install id and a newline.
fs::path InstallIDPath(bool user_mode);
// vector-secrets.json: the device key in the form Vector's file secret backend
// reads; vector-data: Vector's data folder (checkpoints).
fs::path SecretsPath(bool user_mode);
fs::path DataDir(bool user_mode);
// `metadata-hash-key` directly in the mode's base directory.
fs::path MetadataHashKeyPath(bool user_mode);

// The cloud's device-key prefix ("wsp_device_" unless the build says otherwise).
std::string_view DeviceKeyPrefix();
// Whether `key` has the device-key form: it begins with DeviceKeyPrefix().
bool IsDeviceKey(std::string_view key);

// The text of vector-secrets.json: {"device_key":"<key JSON-escaped>"} and a
// newline, nothing else.
std::string SecretsFileContent(std::string_view device_key);

// Reads a connection file; replaceable so tests can make reads fail the way
// a permission problem would.
extern std::function<Result<std::string>(const fs::path&)> readFile;

// The mode's enrolment record. A missing file is ErrNotConnected; any other
// read failure is returned unchanged (a permission error stays one); a file
// that does not parse is "enrollment record %s is not valid JSON: %w".
Result<Enrollment> LoadEnrollment(bool user_mode);

// A time as enrollment.json and connect-pending write it: UTC, RFC 3339 with
// up to nine fraction digits (trailing zeros dropped) and "Z".
std::string FormatConnectionTime(std::chrono::system_clock::time_point t);

// enrollment.json's text: the keys in the record's order (empty optional ones
// left out), two-space indent, a final newline. `EnrolledAt` is read as RFC
// 3339 in any offset and written in UTC; an empty one is written as the zero
// time "0001-01-01T00:00:00Z"; text that is no time is refused with
// "enrolled_at %q is not an RFC 3339 time".
Result<std::string> EnrollmentText(const Enrollment& e);

// Decodes enrollment.json's text into `e` (any key order, unknown keys
// ignored); the decoder's error otherwise.
Status DecodeEnrollment(std::string_view text, Enrollment& e);

// Makes the connection folder: created with its parents (0700), set to 0700
// again, then made private (owner-only, owned by the process's user: the
// user in user mode, root in system mode) through the secret-folder
// operations. The first failure is returned.
Status ensureDir(bool user_mode);

// ensureDir, then writes enrollment.json (EnrollmentText) with mode 0600
// through the atomic writer.
Status SaveEnrollment(bool user_mode, const Enrollment& e);

// Refuses a key without the device-key prefix with "refusing to store a
// credential that is not a Wispen device key" before anything is created;
// else ensureDir and writes vector-secrets.json (SecretsFileContent) with the
// secret-file writer of the mode (owner-only, 0600).
Status WriteSecrets(bool user_mode, std::string_view device_key);

// The device key of vector-secrets.json. Missing: ErrNotConnected; other read
// failures unchanged; a file that is not an object of texts: "secrets file %s
// is not valid JSON: %w"; an absent or empty device_key: "secrets file %s has
// no device_key".
Result<std::string> ReadDeviceKey(bool user_mode);

// The trimmed content of install-id; "" when missing or unreadable.
std::string ReadInstallID(bool user_mode);
// ensureDir, then writes the id and a newline (0600, atomic).
Status WriteInstallID(bool user_mode, std::string_view id);

// The connect-pending marker: when the device was approved (UTC RFC 3339) and
// whether an enrolment existed before this connect.
struct connectPending {
  std::string StartedAt;
  bool Reconnect = false;
};
// ensureDir, then writes {"started_at":...,"reconnect":...} and a newline
// (0600, atomic), the time in UTC.
Status markConnectPending(bool user_mode, std::chrono::system_clock::time_point started,
                          bool reconnect);
// The marker. Read failures unchanged (a missing marker matches
// sys::ErrNotExist); one that does not parse: "pending connect marker %s is
// not valid JSON: %w".
Result<connectPending> loadConnectPending(bool user_mode);
// Removes the marker; a missing one is success.
Status clearConnectPending(bool user_mode);
// True when the marker exists.
bool ConnectIncomplete(bool user_mode);

// True when vector.toml and enrollment.json of the mode exist and no connect
// of that mode is pending (no connect-pending marker).
bool Connected(bool user_mode);

// With `keep_credentials`: removes vector.toml, the vector-data folder and
// the connect-pending marker in that order (missing ones skipped, the first
// other failure returned at once), keeping the enrolment, the device key,
// the install id and the metadata-hash key. Without it: removes the whole
// connection folder and then the metadata-hash key file (missing is fine).
Status RemoveState(bool user_mode, bool keep_credentials);

// ---- Metadata-hash key ------------------------------------------------------

// The key of a key file: 64 hexadecimal characters after trailing white
// space is trimmed. The file is read without following a final link and
// must be a regular file; a read failure is returned unchanged (a missing
// file matches sys::ErrNotExist); a parse failure is "%s: %w" with the path.
Result<std::string> ReadMetadataHashKey(const fs::path& path);

// Makes sure the mode's key exists. An existing valid key is never replaced;
// in system mode its access is settled again for the log's access (below).
// A missing key is made (64 lower-case hex digits and a newline; failure
// "make the metadata hash key: %w"), the base directory created (0755), and
// written: user mode owner-only 0600; system mode 0644 root:root for a shared
// runtime log, 0640 root:wispen-log for a restricted one ("write the metadata
// hash key %s: %w" on failure). Any other read failure (unreadable, wrong
// form) is "read the metadata hash key: <cause>; remove it to make a new
// one, which changes the id of every event forwarded from now on" and leaves
// the file alone.
Status EnsureMetadataHashKey(bool user_mode, const fs::path& log_path);

// In system mode, applies the mode and group for the log's current access to
// an existing key file; a missing file and user mode are success.
Status SettleMetadataHashKeyAccess(bool user_mode, const fs::path& log_path);

// Removes the mode's key file; a missing file is success.
Status removeMetadataHashKey(bool user_mode);

// The group that may read the system key: root's group (0) for a shared
// log; for a restricted one the group wispen-log (a lookup failure is
// returned unchanged; a missing group is "the wispen-log group does not
// exist").
Result<int64_t> metadataHashKeyReaders(bool restricted);

// Writes a system key file whole (atomic, owner root, group and mode for
// `restricted` as above).
Status writeSystemMetadataHashKey(const fs::path& path, std::string_view content, bool restricted);

// Applies owner root, the readers' group and the mode to the existing file,
// through a descriptor opened without following links; anything but a
// regular file is refused with "%s is not a regular file".
Status setSystemMetadataHashKeyAccess(const fs::path& path, bool restricted);

}  // namespace wispen::morvellan
