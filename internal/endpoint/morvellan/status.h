// The endpoint status's block about forwarding to the cloud: the
// connection, the forwarder service, the bytes not yet confirmed, an older
// forwarder's queue and, unless skipped, one live check of the device key
// against the ingest service's health route. Never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/endpoint/service/service.h"

namespace wispen::endpoint::morvellan {

struct ManagedIngestStatus {
  bool Enabled = false;
  bool Unknown = false;
  std::string IngestURL;
  std::string DeviceID;
  std::string KeyPrefix;
  std::string OrganizationID;
  std::string OrganizationName;
  std::string Email;
  std::string EnrolledAt;
  std::string VectorBin;
  std::string PrivacyMode;
  std::string MetadataHash;
  service::Status Forwarder;
  std::string Credential;
  std::string CredentialMessage;
  int64_t UnsentBytes = 0;
  int64_t LegacyQueuedEvents = 0;
  std::string Message;
  bool ConnectIncomplete = false;
};
// The record as the endpoint status writes it (members in order, empty
// optional ones left out), compact.
std::string ManagedIngestStatusJSON(const ManagedIngestStatus& s);

// The health check's limit, client and request alike.
inline constexpr std::chrono::seconds kCredentialCheckTime{3};

// The block for the mode; `client_timeout` none uses kCredentialCheckTime.
// (Named CloudStatus: `Status` is this namespace's result type.)
ManagedIngestStatus CloudStatus(bool user_mode,
                                std::optional<std::chrono::milliseconds> client_timeout,
                                bool skip_credential_check);

// (credential, message): "valid", "revoked" or "unknown" from one GET of
// <ingest>/v1/ingest/health with the device key, redirects not followed.
std::pair<std::string, std::string> CheckCredential(
    bool user_mode, const std::string& ingest_url,
    std::optional<std::chrono::milliseconds> client_timeout);

// The configured log_path of the mode, or "".
std::string statusLogPath(bool user_mode);

}  // namespace wispen::endpoint::morvellan
