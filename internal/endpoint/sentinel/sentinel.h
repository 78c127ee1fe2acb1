// The Microsoft Sentinel forwarder: Vector run as a system service that sends
// every runtime-log line to a Log Analytics workspace through the Azure
// Monitor Logs Ingestion API, signing in as a Microsoft Entra app
// registration. Its settings, credential and Vector configuration live in
// forwarders/sentinel under the system base directory; install, reconcile,
// remove and status drive it. System mode only. Depends on the cloud
// forwarder's Vector discovery and service interface, the checkpoint plan,
// the pack machinery and the secret-file writer; never on the command tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::sentinel {

// What an install is set up from; the command fills it.
struct InstallOptions {
  std::string Endpoint;        // the DCR's (or a DCE's) logs ingestion URL
  std::string DCRImmutableID;  // "dcr-" and 32 lower-case hex digits
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;         // empty when a certificate is used
  std::string ClientCertificate;    // path of a PFX file
  std::string CertificatePassword;  // may be empty
  std::string AuthorityHost;        // optional, for a sovereign cloud
  std::string ReadFrom;             // "beginning" (empty) or "end"
  std::string LogPath;              // the runtime log to forward
  std::string VectorBin;            // optional explicit Vector program
};

// forwarder.json. The credential itself never enters it.
struct Settings {
  int64_t Version = 0;
  std::string Endpoint;
  std::string DCRImmutableID;
  std::string TenantID;
  std::string ClientID;
  std::string Credential;  // "client_secret" or "client_certificate"
  std::string AuthorityHost;
  std::string ReadFrom;
  std::string LogPath;
  std::string VectorBin;
  std::string InstalledAt;
};

// What an install did: {"dir","config","unit","vector","service"}.
struct InstallResult {
  std::string Dir;
  std::string Config;
  std::string Unit;
  std::string Vector;
  service::Status Service;
};

// What a reconcile did; JSON members left out when empty or false.
struct ReconcileResult {
  std::string Skipped;
  bool Unchanged = false;
  bool Restarted = false;
  bool NotStarted = false;
  std::string Warning;
};

// The forwarder as status shows it; `settings` only when installed.
struct Status {
  bool Installed = false;
  std::optional<sentinel::Settings> Settings;
  service::Status Service;
  std::string LastProblem;  // Vector's last reported warning or error
};

// forwarder.json is missing.
inline constexpr errors::Sentinel ErrNotInstalled{
    "the Sentinel forwarder is not installed; set it up with `wispen endpoint sentinel "
    "forwarder install --system`"};

// The service label of the forwarder.
inline constexpr std::string_view kServiceLabel = "com.wispen.endpoint.sentinel-forwarder";

// Checks the options, has Vector validate the configuration in a trial copy
// before anything of a working forwarder changes, writes the settings,
// credential and configuration, aligns Vector's checkpoints with the log
// and registers and starts the service. A refused option or configuration
// leaves the disk as it was.
Result<InstallResult> DefaultInstall(const InstallOptions& options);
// Re-renders the configuration from the recorded settings (`log_path`, when
// not empty, replaces the recorded log), has Vector validate a changed one,
// realigns checkpoints, rewrites the unit and (re)starts the service.
// `restart` starts it even when nothing changed; `no_start` never stops a
// running service nor starts one. Prefers warnings to errors; an error's
// text is also in `Warning`. Without forwarder.json: Skipped "not installed".
Result<ReconcileResult> DefaultReconcile(const std::string& log_path, bool restart, bool no_start);
// Stops and unregisters the service and, unless `keep_files`, deletes the
// forwarder folder. Nothing installed: no error, nothing touched.
wispen::Status DefaultRemove(bool keep_files);
// The settings, the service state and Vector's last problem; never fails (an
// unreadable settings file reads as not installed).
Status DefaultReadStatus();

// The forwarder's service: a system-mode forwarder of `spec` on this
// machine's service manager. Replaceable (the directory stand-in of
// black-box runs swaps it).
std::unique_ptr<morvellan::Forwarder> defaultForwarderService(const service::ForwarderSpec& spec);
extern std::function<std::unique_ptr<morvellan::Forwarder>(const service::ForwarderSpec&)>
    newForwarderService;

// The replaceable forms the commands and the endpoint lifecycle call.
extern std::function<Result<InstallResult>(const InstallOptions&)> Install;
extern std::function<Result<ReconcileResult>(const std::string&, bool, bool)> Reconcile;
extern std::function<wispen::Status(bool)> Remove;
extern std::function<Status()> ReadStatus;

// forwarder.json of the forwarder folder. Missing: exactly ErrNotInstalled;
// undecodable: "<path> is not valid JSON: <cause>".
Result<Settings> ReadSettings();

// Compact JSON of the three records, members in the order above.
std::string EncodeInstallResult(const InstallResult& r);
std::string EncodeReconcileResult(const ReconcileResult& r);
std::string EncodeStatus(const Status& s);
// forwarder.json's text: two-space indent, one newline at the end.
std::string EncodeSettings(const Settings& s);

}  // namespace wispen::endpoint::sentinel
