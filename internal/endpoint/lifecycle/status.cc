#include "internal/endpoint/lifecycle/status.h"

#include <fmt/core.h>

#include "internal/endpoint/diagnostics/diagnostics_json.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/state.h"
#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/status_json.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::lifecycle {

}  // namespace wispen::endpoint::lifecycle

namespace wispen::endpoint::morvellan {

constexpr auto JsonFields(json::Tag<ManagedIngestStatus>) {
  return json::List{
      json::Field{"enabled", &ManagedIngestStatus::Enabled},
      json::Field{"unknown", &ManagedIngestStatus::Unknown, json::kOmitEmpty},
      json::Field{"ingest_url", &ManagedIngestStatus::IngestURL, json::kOmitEmpty},
      json::Field{"device_id", &ManagedIngestStatus::DeviceID, json::kOmitEmpty},
      json::Field{"key_prefix", &ManagedIngestStatus::KeyPrefix, json::kOmitEmpty},
      json::Field{"organization_id", &ManagedIngestStatus::OrganizationID, json::kOmitEmpty},
      json::Field{"organization_name", &ManagedIngestStatus::OrganizationName, json::kOmitEmpty},
      json::Field{"email", &ManagedIngestStatus::Email, json::kOmitEmpty},
      json::Field{"enrolled_at", &ManagedIngestStatus::EnrolledAt, json::kOmitEmpty},
      json::Field{"vector_bin", &ManagedIngestStatus::VectorBin, json::kOmitEmpty},
      json::Field{"privacy_mode", &ManagedIngestStatus::PrivacyMode, json::kOmitEmpty},
      json::Field{"metadata_hash", &ManagedIngestStatus::MetadataHash, json::kOmitEmpty},
      json::Field{"forwarder", &ManagedIngestStatus::Forwarder},
      json::Field{"credential", &ManagedIngestStatus::Credential, json::kOmitEmpty},
      json::Field{"credential_message", &ManagedIngestStatus::CredentialMessage,
                  json::kOmitEmpty},
      json::Field{"unsent_bytes", &ManagedIngestStatus::UnsentBytes},
      json::Field{"legacy_queued_events", &ManagedIngestStatus::LegacyQueuedEvents,
                  json::kOmitEmpty},
      json::Field{"message", &ManagedIngestStatus::Message, json::kOmitEmpty},
      json::Field{"connect_incomplete", &ManagedIngestStatus::ConnectIncomplete,
                  json::kOmitEmpty},
  };
}

}  // namespace wispen::endpoint::morvellan

namespace wispen::endpoint::lifecycle {

constexpr auto JsonFields(json::Tag<SentinelStatus>) {
  return json::List{
      json::Field{"installed", &SentinelStatus::Installed},
      json::Field{"settings", &SentinelStatus::Settings, json::kOmitEmpty},
      json::Field{"service", &SentinelStatus::Service},
      json::Field{"last_problem", &SentinelStatus::LastProblem, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(json::Tag<ConfiguredStatus>) {
  return json::List{
      json::Field{"configured", &ConfiguredStatus::Configured},
      json::Field{"endpoint", &ConfiguredStatus::Endpoint, json::kOmitEmpty},
      json::Field{"index", &ConfiguredStatus::Index, json::kOmitEmpty},
      json::Field{"source", &ConfiguredStatus::Source, json::kOmitEmpty},
      json::Field{"sourcetype", &ConfiguredStatus::Sourcetype, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(json::Tag<OTLPForwardStatus>) {
  return json::List{
      json::Field{"configured", &OTLPForwardStatus::Configured},
      json::Field{"endpoint", &OTLPForwardStatus::Endpoint, json::kOmitEmpty},
      json::Field{"protocol", &OTLPForwardStatus::Protocol, json::kOmitEmpty},
      json::Field{"harnesses", &OTLPForwardStatus::Harnesses, json::kOmitEmpty},
      json::Field{"headers", &OTLPForwardStatus::Headers, json::kOmitEmpty},
      json::Field{"headers_missing", &OTLPForwardStatus::HeadersMissing, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(json::Tag<DestinationStatus>) {
  return json::List{
      json::Field{"splunk_hec", &DestinationStatus::SplunkHEC},
      json::Field{"falcon_hec", &DestinationStatus::FalconHEC},
      json::Field{"otlp_forward", &DestinationStatus::OTLPForward},
  };
}

constexpr auto JsonFields(json::Tag<InventoryHeartbeatStatus>) {
  return json::List{
      json::Field{"enabled", &InventoryHeartbeatStatus::Enabled},
      json::Field{"scheduled", &InventoryHeartbeatStatus::Scheduled},
      json::Field{"interval", &InventoryHeartbeatStatus::Interval},
      json::Field{"job", &InventoryHeartbeatStatus::Job},
      json::Field{"last_emitted_at", &InventoryHeartbeatStatus::LastEmittedAt, json::kOmitEmpty},
      json::Field{"log_path", &InventoryHeartbeatStatus::LogPath},
  };
}

constexpr auto JsonFields(json::Tag<SessionSyncStatus>) {
  return json::List{
      json::Field{"enabled", &SessionSyncStatus::Enabled},
      json::Field{"interval", &SessionSyncStatus::Interval},
      json::Field{"job", &SessionSyncStatus::Job},
  };
}

// Hooks. ---------------------------------------------------------------------

std::vector<Check> runtimeSettingsChecks(const std::string& home, const std::string& working_dir) {
  std::vector<Check> out;
  for (const inventory::BrokenSettings& b : inventory::BrokenSettingsFiles(home, working_dir)) {
    auto runtime = runtimes::catalog::Find(b.Runtime);
    const std::string name(runtime ? runtimes::catalog::Describe(*runtime).display_name
                                   : std::string_view(b.Runtime));
    out.push_back({"runtime_settings", b.Path, "warn", "medium",
                   fmt::format("{} settings {} does not parse ({}); Wispen reads nothing from it "
                               "and leaves it unchanged",
                               name, b.Path, b.Problem),
                   "runtime_settings_unparsable",
                   fmt::format("fix {}, then run wispen endpoint doctor again", b.Path)});
  }
  return out;
}

std::vector<Check> defaultRunDiagnostics(const runtimelog::config::Config& cfg) {
  std::vector<Check> checks = diagnostics::Run(cfg);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  for (Check& c : runtimeSettingsChecks(sys::AccountHome(), ec ? std::string() : cwd.string())) {
    checks.push_back(std::move(c));
  }
  return checks;
}
std::function<std::vector<Check>(const runtimelog::config::Config&)> runDiagnostics = defaultRunDiagnostics;

ManagedIngestStatus defaultManagedIngestStatus(bool user_mode, bool check_credential) {
  return morvellan::CloudStatus(user_mode, std::nullopt, !check_credential);
}
std::function<ManagedIngestStatus(bool, bool)> managedIngestStatus = defaultManagedIngestStatus;

SentinelStatus defaultSentinelStatus() {
  if (!sentinel::ReadSettings()) return {};
  const sentinel::Status got = sentinel::ReadStatus();
  SentinelStatus s;
  s.Installed = got.Installed;
  s.Service = got.Service;
  s.LastProblem = got.LastProblem;
  return s;
}
std::function<SentinelStatus()> sentinelStatus = defaultSentinelStatus;
std::function<netd::Status()> netdStatus = [] { return netd::ReadStatus(); };
std::function<std::vector<service::Status>()> scriptForwarderStatuses = [] {
  return service::ScriptForwarderStatuses();
};
std::function<std::vector<harness::Harness>()> discoverAllHarnesses = [] {
  return harness::DiscoverAll();
};

// Encoding. ------------------------------------------------------------------

namespace {

template <class T>
void Member(json::Writer& w, std::string_view key, const T& value) {
  w.Key(key);
  w.Raw(json::Marshal(value));
}

void Text(json::Writer& w, std::string_view key, const std::string& value, bool omit_empty) {
  if (omit_empty && value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

void WriteEndpointStatusMembers(json::Writer& w, const EndpointStatus& s) {
  Text(w, "version", s.Version, false);
  Text(w, "edition", s.Edition, true);
  Text(w, "config_path", s.ConfigPath, false);
  Text(w, "log_path", s.LogPath, false);
  w.Key("runtime_log");
  w.Raw(EncodeRuntimeLogSource(s.RuntimeLog));
  w.Key("collector");
  w.Raw(collector::EncodeStatus(s.Collector));
  Member(w, "service", s.Service);
  w.Key("harnesses");
  w.Raw(harness::EncodeHarnesses(s.Harnesses));
  Member(w, "diagnostics", s.Diagnostics);
  Text(w, "last_event", s.LastEvent, true);
  Member(w, "destinations", s.Destinations);
  Member(w, "managed_ingest", s.ManagedIngest);
  Member(w, "inventory_heartbeat", s.InventoryHeartbeat);
  Member(w, "session_sync", s.SessionSync);
  if (!s.ScriptForwarders.empty()) Member(w, "script_forwarders", s.ScriptForwarders);
  if (s.SentinelForwarder) Member(w, "sentinel_forwarder", *s.SentinelForwarder);
  if (s.Netd) {
    w.Key("netd");
    w.Raw(netd::StatusJSON(*s.Netd));
  }
  Text(w, "log_access", s.LogAccess, true);
  Text(w, "dashboard", s.Dashboard, false);
  Text(w, "dashboard_error", s.DashboardError, true);
}

std::string EncodeEndpointStatus(const EndpointStatus& status) {
  json::Writer w;
  w.BeginObject();
  WriteEndpointStatusMembers(w, status);
  w.EndObject();
  return w.Take();
}

std::string EncodeChecks(const std::vector<Check>& checks) {
  return diagnostics::EncodeChecks(checks);
}

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// The pieces. ----------------------------------------------------------------

DestinationStatus destinationStatus(const runtimelog::config::Config& cfg) {
  DestinationStatus out;
  if (!cfg.destinations) return out;
  auto hec = [](const std::optional<runtimelog::config::HECDestination>& d) {
    ConfiguredStatus s;
    if (!d || !d->enabled) return s;
    s.Configured = true;
    s.Endpoint = d->endpoint;
    s.Index = d->index;
    s.Source = d->source;
    s.Sourcetype = d->sourcetype;
    return s;
  };
  out.SplunkHEC = hec(cfg.destinations->splunk_hec);
  out.FalconHEC = hec(cfg.destinations->falcon_hec);
  if (const auto& f = cfg.destinations->otlp_forward; f && f->enabled) {
    out.OTLPForward.Configured = true;
    out.OTLPForward.Endpoint = f->endpoint;
    out.OTLPForward.Protocol = f->protocol;
    out.OTLPForward.Harnesses = f->harnesses;
    out.OTLPForward.Headers = f->header_names;
    out.OTLPForward.HeadersMissing = f->headers_missing;
  }
  return out;
}

std::pair<std::string, std::string> dashboardStatus() {
  auto disabled = runtimelog::config::SystemDashboardDisabled();
  if (!disabled) return {"disabled", disabled.error().Message()};
  return {*disabled ? "disabled" : "enabled", ""};
}

InventoryHeartbeatStatus inventoryHeartbeatStatus(bool user_mode, const std::string& log_path) {
  runtimelog::config::Config cfg = loadOrDefault(user_mode, log_path);
  InventoryHeartbeatStatus out;
  JobPtr job = inventoryJobFactory(user_mode, "");
  if (job) out.Job = job->Status();
  out.Scheduled = out.Job.Loaded;
  out.Enabled = !(cfg.inventory && cfg.inventory->enabled) || *cfg.inventory->enabled;
  out.Interval = durationText(service::InventoryInterval());
  out.LogPath = inventory::LogPath(cfg.log_path, cfg.user_mode).string();
  if (auto state = inventory::ReadState(inventory::StatePathForLog(cfg.log_path, cfg.user_mode))) {
    out.LastEmittedAt = state->LastEmittedAt;
  }
  return out;
}

SessionSyncStatus sessionSyncStatus(bool user_mode, const std::string& log_path) {
  runtimelog::config::Config cfg = loadOrDefault(user_mode, log_path);
  SessionSyncStatus out;
  out.Enabled = cfg.session_sync && cfg.session_sync->enabled;
  out.Interval = durationText(service::SessionSyncInterval());
  if (JobPtr job = sessionSyncJobFactory(user_mode, "")) out.Job = job->Status();
  return out;
}

EndpointStatus buildStatus(bool requested_user_mode, bool check_credential,
                           const runtimelog::config::Config& cfg, const RuntimeLogSource& source) {
  // The diagnostics and the collector line share one probe of each port.
  collector::StatusProbeScope probes;
  // The collector's service, the forwarders and the jobs each ask whether
  // systemd runs; they get one answer.
  service::InitProbeScope init;
  EndpointStatus s;
  s.LogPath = cfg.log_path;
  s.RuntimeLog = source;
  if (auto last = runtimelog::writer::LastLine(cfg.log_path)) s.LastEvent = *last;
  s.Diagnostics = runDiagnostics(cfg);
  if (!source.Warning.empty()) {
    s.Diagnostics.push_back({"runtime_log_source", "", "warn", "medium", source.Warning, "", ""});
  }
  std::tie(s.Dashboard, s.DashboardError) = dashboardStatus();
  s.Version = programVersion();
  s.ConfigPath = runtimelog::config::ConfigPath(cfg.user_mode).string();
  s.Collector = collector::CheckStatus(cfg);
  s.Service = collectorServiceStatus(cfg.user_mode);
  s.Harnesses = discoverAllHarnesses();
  s.Destinations = destinationStatus(cfg);
  s.ManagedIngest = managedIngestStatus(requested_user_mode, check_credential);
  s.InventoryHeartbeat = inventoryHeartbeatStatus(requested_user_mode, source.RequestedLogPath);
  s.SessionSync = sessionSyncStatus(requested_user_mode, source.RequestedLogPath);
  s.ScriptForwarders = scriptForwarderStatuses();
  if (!requested_user_mode) {
    if (SentinelStatus sentinel = sentinelStatus(); sentinel.Installed) {
      s.SentinelForwarder = std::move(sentinel);
    }
    if (netd::Status proxy = netdStatus(); proxy.enabled || proxy.disable_unfinished) {
      s.Netd = std::move(proxy);
    }
  }
  if (!cfg.user_mode) s.LogAccess = cfg.RestrictedLogAccess() ? "restricted" : "shared";
  return s;
}

EndpointStatus GetStatus(bool user_mode, const std::string& log_path) {
  runtimelog::config::Config cfg = loadOrDefault(user_mode, log_path);
  RuntimeLogSource source = ResolveRuntimeLog(user_mode, log_path);
  if (source.EffectiveUserMode != cfg.user_mode) {
    cfg = loadOrDefault(source.EffectiveUserMode, source.EffectiveLogPath);
  }
  cfg.user_mode = source.EffectiveUserMode;
  cfg.log_path = source.EffectiveLogPath;
  return buildStatus(user_mode, false, cfg, source);
}

}  // namespace wispen::endpoint::lifecycle
