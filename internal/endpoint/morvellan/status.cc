#include "internal/endpoint/morvellan/status.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/ledger.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/http/http.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {

namespace wm = wispen::morvellan;

namespace {

std::string Normalized(Result<std::string> r) { return r ? *r : std::string(); }

std::string WholeSecondsUTC(const std::string& text) {
  auto t = sys::ParseRFC3339(text);
  if (!t || sys::OutsideClockRange(*t)) return text;
  return wm::FormatConnectionTime(std::chrono::floor<std::chrono::seconds>(*t));
}

bool Denied(const Error& e) { return errors::Is(e, sys::ErrPermission); }

service::Status ForwarderState(bool user_mode) { return NewForwarder(user_mode)->Status(); }

void Text(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::AppendQuoted(out, v);
}

}  // namespace

std::string ManagedIngestStatusJSON(const ManagedIngestStatus& s) {
  std::string out = fmt::format("{{\"enabled\":{}", s.Enabled);
  if (s.Unknown) out += ",\"unknown\":true";
  Text(out, "ingest_url", s.IngestURL);
  Text(out, "device_id", s.DeviceID);
  Text(out, "key_prefix", s.KeyPrefix);
  Text(out, "organization_id", s.OrganizationID);
  Text(out, "organization_name", s.OrganizationName);
  Text(out, "email", s.Email);
  Text(out, "enrolled_at", s.EnrolledAt);
  Text(out, "vector_bin", s.VectorBin);
  Text(out, "privacy_mode", s.PrivacyMode);
  Text(out, "metadata_hash", s.MetadataHash);
  out += ",\"forwarder\":" + service::StatusJSON(s.Forwarder);
  Text(out, "credential", s.Credential);
  Text(out, "credential_message", s.CredentialMessage);
  out += fmt::format(",\"unsent_bytes\":{}", s.UnsentBytes);
  if (s.LegacyQueuedEvents != 0)
    out += fmt::format(",\"legacy_queued_events\":{}", s.LegacyQueuedEvents);
  Text(out, "message", s.Message);
  if (s.ConnectIncomplete) out += ",\"connect_incomplete\":true";
  return out + "}";
}

std::string statusLogPath(bool user_mode) {
  if (auto cfg = runtimelog::config::Load(user_mode); cfg) return cfg->log_path;
  return {};
}

std::pair<std::string, std::string> CheckCredential(
    bool user_mode, const std::string& ingest_url,
    std::optional<std::chrono::milliseconds> client_timeout) {
  auto key = wm::ReadDeviceKey(user_mode);
  if (!key) return {"unknown", key.error().Message()};
  auto url = http::ParseUrl(ingest_url + "/v1/ingest/health");
  if (!url) return {"unknown", url.error().Message()};
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + *key}};
  req.user_agent = "wispen-cli";
  const std::chrono::milliseconds limit = kCredentialCheckTime;
  req.timeout = client_timeout ? std::min(*client_timeout, limit) : limit;
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = 0;
  auto resp = http::Get(req);
  if (!resp) return {"unknown", "ingest service unreachable: " + resp.error().Message()};
  switch (resp->status) {
    case 200:
    case 204:
      return {"valid", ""};
    case 401:
      return {"revoked",
              "the device key is revoked, expired, or its approver is no longer a member; run "
              "`wispen endpoint connect` to re-enroll"};
    case 403:
      return {"revoked", "managed ingest is not enabled for this organization"};
    default:
      return {"unknown", fmt::format("ingest service answered HTTP {}", resp->status)};
  }
}

ManagedIngestStatus CloudStatus(bool user_mode,
                                std::optional<std::chrono::milliseconds> client_timeout,
                                bool skip_credential_check) {
  ManagedIngestStatus s;
  const bool incomplete = wm::ConnectIncomplete(user_mode);
  auto record = wm::LoadEnrollment(user_mode);
  if (!record) {
    s.ConnectIncomplete = incomplete;
    if (Denied(record.error())) {
      s.Unknown = true;
      s.Message = record.error().Message();
    } else if (errors::Is(record.error(), wm::ErrNotConnected)) {
      if (incomplete) {
        s.Message =
            "connect incomplete: this device was approved but connect did not finish; run "
            "`wispen endpoint connect` again";
      }
    } else {
      s.Message = record.error().Message();
    }
    return s;
  }
  const wm::Enrollment& e = *record;
  const std::string privacy = Normalized(managedprivacy::Normalize(e.PrivacyMode));
  if (incomplete) {
    auto marker = wm::loadConnectPending(user_mode);
    if (!marker) {
      s.Message = fmt::format(
          "connect incomplete: could not read its state: {}; run `wispen endpoint connect` again",
          marker.error().Message());
    } else if (marker->Reconnect) {
      s.Message = fmt::format(
          "re-connect incomplete: the server rotated device {}'s key but connect did not "
          "finish, so the forwarder cannot upload; run `wispen endpoint connect` again",
          e.DeviceID);
    } else {
      s.Message =
          "connect incomplete: this device was approved but connect did not finish; the partial "
          "forwarder was stopped; run `wispen endpoint connect` again";
    }
    s.ConnectIncomplete = true;
    s.DeviceID = e.DeviceID;
    s.OrganizationID = e.OrganizationID;
    s.OrganizationName = e.OrganizationName;
    s.PrivacyMode = privacy;
    s.Forwarder = ForwarderState(user_mode);
    return s;
  }
  struct stat st;
  if (::stat(wm::VectorConfigPath(user_mode).c_str(), &st) != 0 && errno == EACCES) {
    const int err = errno;
    s.Unknown = true;
    s.DeviceID = e.DeviceID;
    s.Message = sys::ErrnoError(err, "stat", wm::VectorConfigPath(user_mode)).Message();
    return s;
  }
  if (wm::Connected(user_mode)) {
    s.Enabled = true;
    s.Forwarder = ForwarderState(user_mode);
    s.IngestURL = e.IngestURL;
    s.DeviceID = e.DeviceID;
    s.KeyPrefix = e.KeyPrefix;
    s.OrganizationID = e.OrganizationID;
    s.OrganizationName = e.OrganizationName;
    s.Email = e.Email;
    s.EnrolledAt = WholeSecondsUTC(e.EnrolledAt);
    s.VectorBin = e.VectorBin;
    s.PrivacyMode = privacy;
    s.MetadataHash = Normalized(morvellanobserve::NormalizeMetadataHash(e.MetadataHash));
    s.UnsentBytes = UnsentBytes(user_mode, statusLogPath(user_mode), &e);
    s.LegacyQueuedEvents = LegacyQueuedEvents(user_mode);
    if (!skip_credential_check) {
      std::tie(s.Credential, s.CredentialMessage) =
          CheckCredential(user_mode, e.IngestURL, client_timeout);
    }
    return s;
  }
  s.DeviceID = e.DeviceID;
  s.KeyPrefix = e.KeyPrefix;
  s.OrganizationID = e.OrganizationID;
  s.OrganizationName = e.OrganizationName;
  s.PrivacyMode = privacy;
  s.Message = fmt::format(
      "disconnected; credentials for device {} kept, run `wispen endpoint connect` to reuse them",
      e.DeviceID);
  return s;
}

}  // namespace wispen::endpoint::morvellan
