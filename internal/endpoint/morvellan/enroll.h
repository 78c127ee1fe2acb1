// Device enrolment: the cloud issues this endpoint a device key, either at
// once for the signed-in account's CLI token or after a member of the
// organisation approves the device in a browser (PKCE and a one-shot
// loopback callback). Every answer passes the same checks. Writes no file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::context {
class Context;
}  // namespace wispen::context

namespace wispen::endpoint::morvellan {

// How the device describes itself (keys in this order).
struct DeviceInfo {
  std::string InstallID;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string WispenVersion;
  std::string InstallMode;  // "user" or "system"
  std::string PrivacyMode;  // left out when empty
};
// This machine's description: its host name, "linux", the processor as Go
// names it ("amd64", "arm64", ...).
DeviceInfo DescribeDevice(std::string install_id, std::string version, bool user_mode,
                          std::string privacy_mode);
std::string DeviceInfoJSON(const DeviceInfo& d);

struct EnrollResult {
  std::string DeviceID;
  std::string DeviceKey;
  std::string KeyPrefix;
  std::string IngestURL;
  std::string OrganizationID;
  std::string OrganizationName;
  std::string Email;
  std::vector<std::string> Scopes;
  std::optional<std::string> ExpiresAt;
};
// The answer as JSON with the device key masked to the key form's prefix,
// so that the key itself is never printed.
std::string EnrollResultDisplayJSON(const EnrollResult& r);

// The shared answer check; trims trailing "/" from the ingest origin.
Status validateEnrollResult(EnrollResult& r);

struct AccountEnrollOptions {
  std::string BaseURL;
  std::string AccessToken;
  DeviceInfo Device;
  std::optional<auth::HTTPClient> HTTPClient;
};
// POST /api/cli/enroll/account with the CLI token, redirects not followed.
Result<EnrollResult> EnrollAccount(const context::Context& ctx, const AccountEnrollOptions& o);

struct EnrollOptions {
  std::string BaseURL;
  DeviceInfo Device;
  std::function<Status(const std::string&)> Opener;  // none: the system browser
  bool NoBrowser = false;
  std::optional<auth::HTTPClient> HTTPClient;
  cli::Writer* Out = nullptr;
  std::chrono::milliseconds ApprovalTimeout{std::chrono::minutes(5)};
};
// Browser enrolment through the dashboard origin and a loopback callback.
Result<EnrollResult> Enroll(const context::Context& ctx, const EnrollOptions& o);

// <origin>/cli/enroll?port=N&state=S (URL-encoded, port first).
std::string buildEnrollURL(std::string_view origin, std::string_view state, int port);

}  // namespace wispen::endpoint::morvellan
