// The endpoint status record: what is installed in one mode and how it is
// doing (configuration and log in effect, collector and its service, the
// runtimes found, health checks, last event, forwarding destinations without
// their secrets, cloud ingest, scheduled jobs, forwarders, log access and the
// dashboard switch). Gathering it only reads; it never fails. The parts that
// belong to other subsystems (health checks, cloud ingest, the Sentinel
// forwarder) are reached through replaceable functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/morvellan/status.h"
#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/service/service.h"

namespace wispen::json {
class Writer;
}

namespace wispen::endpoint::lifecycle {

// One health check (the diagnostics package's record).
using Check = diagnostics::Check;

// One "runtime_settings" warning per runtime settings file under `home` and
// `working_dir` that is there and does not parse, naming the runtime, the
// file, the line and what is wrong, in the inventory's order.
std::vector<Check> runtimeSettingsChecks(const std::string& home, const std::string& working_dir);

// The health checks of a configuration, in their fixed order; the default
// is diagnostics::Run followed by runtimeSettingsChecks for this account's
// home and the working folder.
std::vector<Check> defaultRunDiagnostics(const runtimelog::config::Config& cfg);
extern std::function<std::vector<Check>(const runtimelog::config::Config&)> runDiagnostics;

// Forwarding to the cloud, as the status shows it.
using ManagedIngestStatus = morvellan::ManagedIngestStatus;
// The cloud ingest state of a mode, with a live credential check when
// `check_credential` is set; the default is the cloud connection's status.
ManagedIngestStatus defaultManagedIngestStatus(bool user_mode, bool check_credential);
extern std::function<ManagedIngestStatus(bool, bool)> managedIngestStatus;

// The Sentinel forwarder of a system install.
struct SentinelStatus {
  bool Installed = false;
  std::string Settings;
  service::Status Service;
  std::string LastProblem;
};
// The Sentinel forwarder's ReadStatus; not installed without its settings
// (the service is then not asked). Settings stay empty here.
SentinelStatus defaultSentinelStatus();
extern std::function<SentinelStatus()> sentinelStatus;
// The network proxy's status (netd ReadStatus).
extern std::function<netd::Status()> netdStatus;
// The script forwarders' statuses (service ScriptForwarderStatuses).
extern std::function<std::vector<service::Status>()> scriptForwarderStatuses;
// Runtime discovery (harness DiscoverAll).
extern std::function<std::vector<harness::Harness>()> discoverAllHarnesses;

// A Splunk or Falcon destination as shown: never its token.
struct ConfiguredStatus {
  bool Configured = false;
  std::string Endpoint;
  std::string Index;
  std::string Source;
  std::string Sourcetype;
};
// The OTLP forward as shown: header names only, never their values.
struct OTLPForwardStatus {
  bool Configured = false;
  std::string Endpoint;
  std::string Protocol;
  std::vector<std::string> Harnesses;
  std::vector<std::string> Headers;
  bool HeadersMissing = false;
};
struct DestinationStatus {
  ConfiguredStatus SplunkHEC;
  ConfiguredStatus FalconHEC;
  OTLPForwardStatus OTLPForward;
};

struct InventoryHeartbeatStatus {
  bool Enabled = false;
  bool Scheduled = false;
  std::string Interval;
  service::Status Job;
  std::string LastEmittedAt;
  std::string LogPath;
};

struct SessionSyncStatus {
  bool Enabled = false;
  std::string Interval;
  service::Status Job;
};

// The whole record; JSON members in this order.
struct EndpointStatus {
  std::string Version;
  std::string Edition;  // empty for the community build
  std::string ConfigPath;
  std::string LogPath;
  RuntimeLogSource RuntimeLog;
  collector::Status Collector;
  service::Status Service;
  std::vector<harness::Harness> Harnesses;
  std::vector<Check> Diagnostics;
  std::string LastEvent;
  DestinationStatus Destinations;
  ManagedIngestStatus ManagedIngest;
  InventoryHeartbeatStatus InventoryHeartbeat;
  SessionSyncStatus SessionSync;
  std::vector<service::Status> ScriptForwarders;
  std::optional<SentinelStatus> SentinelForwarder;  // system requests only
  std::optional<netd::Status> Netd;                 // system requests only
  std::string LogAccess;  // "restricted" or "shared" for a system log; else empty
  std::string Dashboard;  // "enabled" or "disabled"
  std::string DashboardError;
};

// Writes the record's members (not the enclosing braces) in order: version,
// edition (left out when empty), config_path, log_path, runtime_log,
// collector, service, harnesses, diagnostics, last_event (left out when
// empty), destinations, managed_ingest, inventory_heartbeat, session_sync,
// script_forwarders, sentinel_forwarder, netd, log_access (each left out when
// empty or absent), dashboard, dashboard_error (left out when empty).
void WriteEndpointStatusMembers(json::Writer& w, const EndpointStatus& status);
// The record as one compact JSON object.
std::string EncodeEndpointStatus(const EndpointStatus& status);
// The checks as one JSON array.
std::string EncodeChecks(const std::vector<Check>& checks);

// Go's duration text of whole seconds: "6h0m0s", "15m0s", "45s", "0s".
std::string durationText(std::chrono::nanoseconds d);

// What the status record advises. ------------------------------------------

// The one next step the status screen names.
enum class StatusNextStep { kNone, kInstall, kDoctor };
// kInstall when the "config" check fails; kDoctor when another check is
// neither "ok" nor "unknown", the collector is not ready on both protocols,
// the service is known and not both loaded and running, or no event is
// recorded (unless LastEventUnreadable); else kNone.
StatusNextStep NextStepOf(const EndpointStatus& s);
// Some part is unknown to this account: the service, cloud ingest or its
// forwarder, or a check whose status is "unknown".
bool StatusHasUnknownParts(const EndpointStatus& s);
// The log is restricted and this account cannot open it, so a missing last
// event says nothing about the endpoint.
bool LastEventUnreadable(const EndpointStatus& s);
// The checks of the collector install ("config", "collector_config",
// "collector_health", "launchd_plist"), which a hooks-only setup goes
// without.
bool CollectorInstallCheck(std::string_view name);
// Whether policy enforcement (set up by a component outside this program) is
// marked on under a base directory: anything at all (a file, a folder, a
// link) at enforcement/config.json; a path that cannot be examined is absent.
bool EnforcementMarkerPresent(const std::filesystem::path& base);

// The status of the requested mode and log path (empty: the configured
// one), read through the runtime-log resolution: when a user request is
// redirected to the system log, the configuration, log, collector, service
// and log access describe the system install, while cloud ingest and the
// scheduled jobs stay the user's own.
EndpointStatus GetStatus(bool user_mode, const std::string& log_path);
// The record for the configuration in effect and its log source.
EndpointStatus buildStatus(bool requested_user_mode, bool check_credential,
                           const runtimelog::config::Config& cfg, const RuntimeLogSource& source);

DestinationStatus destinationStatus(const runtimelog::config::Config& cfg);
// "enabled"; "disabled" when the administrator switched it off, or when the
// switch cannot be read (then with the error text).
std::pair<std::string, std::string> dashboardStatus();
InventoryHeartbeatStatus inventoryHeartbeatStatus(bool user_mode, const std::string& log_path);
SessionSyncStatus sessionSyncStatus(bool user_mode, const std::string& log_path);

}  // namespace wispen::endpoint::lifecycle
