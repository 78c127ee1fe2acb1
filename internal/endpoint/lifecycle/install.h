// The lifecycle install: turns the install options into the endpoint
// configuration, refuses before writing anything when the flags, the machine,
// the ports or the collector do not allow it, then writes the collector
// configuration, the service definition and the endpoint configuration,
// reconciles the scheduled jobs, points the chosen runtimes at the collector,
// starts the collector and waits for it, writes the install manifest and
// records one telemetry.enabled event. A failure from the first write on
// puts every endpoint file and runtime setting back. Depends on the
// configuration, the collector, the service layer, the configurators and the
// writer; never on the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/morvellan/reconcile.h"
#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"

namespace wispen::morvellanobserve {
struct Event;
}
namespace wispen::runtimelog::writer {
struct Options;
}

namespace wispen::endpoint::lifecycle {

// What the install and repair commands ask of the lifecycle.
struct EndpointInstallOptions {
  bool UserMode = true;
  std::string LogPath;  // empty: the mode's default
  // The runtimes whose OpenTelemetry settings are configured; absent keeps
  // the stored or default list, an empty list replaces it.
  std::optional<std::vector<std::string>> Harnesses;
  int64_t GRPCPort = 0;  // 0 keeps the stored or default port
  int64_t HTTPPort = 0;
  int64_t HealthPort = 0;  // 0 derives one from the HTTP port
  std::string CollectorPath;
  bool Start = false;
  bool IncludeRuntimeMetrics = false;
  bool IncludeCodexSpans = false;
  bool ClaudeCaptureModelContext = false;
  std::optional<runtimelog::config::HECDestination> SplunkHEC;
  std::optional<runtimelog::config::HECDestination> FalconHEC;
  // An empty record turns forwarding off.
  std::optional<runtimelog::config::OTLPForward> OTLPForward;
  std::string ServiceKind;  // empty: the platform default
  std::string LogAccess;    // empty keeps the current mode
  std::vector<std::string> LogReaders;
  std::optional<bool> SessionSync;  // absent keeps the stored choice
  std::string Dashboard;            // "enabled", "disabled" or empty
};

// The managed cloud forwarder's reconcile outcome.
using ManagedForwarderResult = morvellan::ReconcileResult;

// The Sentinel forwarder's and the network proxy's reconcile outcomes.
struct SentinelReconcileResult {
  bool Skipped = false;
  bool Unchanged = false;
  bool Restarted = false;
  bool NotStarted = false;
  std::string Warning;
};
struct NetdReconcileResult {
  bool Skipped = false;
  bool Unchanged = false;
  bool Restarted = false;
  bool NotStarted = false;
  std::string Warning;
};

// What an install did; all empty when it failed.
struct EndpointInstallResult {
  std::string ConfigPath;
  std::string CollectorConfigPath;
  std::string UnitPath;
  std::string LogPath;
  std::string ManifestPath;
  std::vector<std::string> HarnessConfigs;
  service::LingerOutcome Linger;  // zero when the service was not started
  std::string InventoryJobUnit;
  std::string LogAccess;  // "restricted" or "shared"; empty in user mode
  bool LogGroupCreated = false;
  std::vector<std::string> LogReadersAdded;
  std::vector<std::string> LogReaderProblems;
  std::string InventoryJobProblem;
  std::string SessionSyncJobUnit;
  std::string SessionSyncJobProblem;
  std::optional<ManagedForwarderResult> ManagedForwarder;  // absent when not attempted
  std::optional<SentinelReconcileResult> SentinelForwarder;  // absent in user mode
  std::optional<NetdReconcileResult> Netd;  // absent in user mode or when skipped quietly
  std::string ExcerptPlanError;
};

// Reads the options as JSON (user_mode, log_path, harnesses, the ports,
// collector_path, start, the three switches, splunk_hec, falcon_hec,
// otlp_forward with its headers, service_kind, log_access, log_readers,
// session_sync, dashboard). Unknown members are ignored.
Result<EndpointInstallOptions> DecodeEndpointInstallOptions(std::string_view text);
// One compact JSON line without empty members.
std::string EncodeEndpointInstallResult(const EndpointInstallResult& result);

// Replaceable steps. -------------------------------------------------------

// The collector configuration writer (collector WriteConfig).
Status defaultWriteCollectorConfig(const runtimelog::config::Config& cfg);
extern std::function<Status(const runtimelog::config::Config&)> writeCollectorConfig;
// The configuration save (config Save).
Result<std::filesystem::path> defaultSaveConfig(runtimelog::config::Config cfg);
extern std::function<Result<std::filesystem::path>(runtimelog::config::Config)> saveConfig;
// The event append (writer AppendEvent).
Result<std::filesystem::path> defaultAppendInstallEvent(const runtimelog::writer::Options& options,
                                                        const morvellanobserve::Event& event);
extern std::function<Result<std::filesystem::path>(const runtimelog::writer::Options&,
                                                   const morvellanobserve::Event&)>
    appendEvent;

// The forwarders beside the collector. The cloud forwarder's is its
// reconcile (ReconcileForwarder with the default forwarder, restarting when
// the install starts services, files only otherwise), whose result is kept
// beside its error. The Sentinel forwarder's is its own reconcile, which
// does nothing where no forwarder is installed. The network proxy's is its reconcile
// (forced restart when starting, a deferred start otherwise), which is
// skipped unless the proxy was enabled on macOS.
morvellan::ReconcileOutcome defaultReconcileManagedForwarder(bool user_mode,
                                                             const std::string& log_path,
                                                             bool start, bool not_start);
extern std::function<morvellan::ReconcileOutcome(bool, const std::string&, bool, bool)>
    reconcileManagedForwarder;
Result<SentinelReconcileResult> defaultReconcileSentinel(const std::string& log_path, bool start,
                                                         bool not_start);
extern std::function<Result<SentinelReconcileResult>(const std::string&, bool, bool)>
    reconcileSentinel;
Result<NetdReconcileResult> defaultReconcileNetd(const std::string& log_path, bool start,
                                                 bool not_start);
extern std::function<Result<NetdReconcileResult>(const std::string&, bool, bool)> reconcileNetd;

// True when the dashboard marker beside the system configuration exists.
bool defaultDashboardMarkerExists();
extern std::function<bool()> dashboardMarkerExists;

// Whether the log's access marker says restricted.
bool defaultRuntimeLogAccessRestricted(const std::string& log_path);
extern std::function<bool(const std::string&)> runtimeLogAccessRestricted;

// Secures the product's system folder (the parent of the system base
// directory), leaving out the listed paths. Replaceable.
Status defaultSecureSystemTree(const std::string& root, const std::vector<std::string>& skip);
extern std::function<Status(const std::string&, const std::vector<std::string>&)> secureSystemTree;

// The elevation test of the system install.
bool HasSystemPrivileges();
extern std::function<bool()> systemPrivileges;

// Prepares the mode's rule store (detect EnsureStore). Replaceable.
Status defaultEnsureRuleStore(bool user_mode);
extern std::function<Status(bool)> ensureRuleStore;

// The program version recorded in the install event.
std::string defaultProgramVersion();
extern std::function<std::string()> programVersion;

// Limits of the two waits.
inline std::chrono::milliseconds readinessLimit{10000};
inline std::chrono::milliseconds portReleaseWait{10000};

// Steps. --------------------------------------------------------------------

inline constexpr int64_t kDefaultGRPCPort = 4317;
inline constexpr int64_t kDefaultHTTPPort = 4318;
inline constexpr int64_t kDefaultHealthPort = 13133;
inline constexpr int64_t kHealthPortOffset = 8815;

// The endpoint configuration the install will write. Never fails: a stored
// configuration that does not load is replaced by the defaults.
runtimelog::config::Config buildConfig(const EndpointInstallOptions& options);

// The first reason the install cannot go ahead, before anything is written:
// destinations, log access and dashboard switches, the service manager, the
// elevation of a system install, the ports (configured values, then, when
// starting, whether they are free or held by this endpoint's own collector).
Status preflight(bool start, const std::string& service_kind, const runtimelog::config::Config& cfg);

// This endpoint's collector (the stored configuration's, perhaps on an older
// health port) already answers on the built configuration's OTLP ports.
bool existingCollectorReady(const runtimelog::config::Config& cfg);

// The collector program: resolved, then checked for the components the
// configuration needs.
Result<std::string> usableCollectorBinary(const runtimelog::config::Config& cfg);

// Points each harness of the configuration at the local collector. Returns
// the settings files changed, in order; on error, those changed before the
// failing entry.
struct ConfiguredHarnesses {
  std::vector<std::string> files;
  Status status;
};
ConfiguredHarnesses configureHarnesses(const runtimelog::config::Config& cfg);

// The destination record of the telemetry.enabled event: type, mode and
// status, with every enabled forwarding destination appended.
struct InstallDestination {
  std::string type;
  std::string mode;
  std::string status;
};
InstallDestination installDestination(const runtimelog::config::Config& cfg);

// The readiness error with the collector's own last error line.
Error collectorStartError(const Error& err, const service::CollectorLog& log, int64_t log_size);

// Sets the endpoint up in one mode; see the header comment.
Result<EndpointInstallResult> Install(const EndpointInstallOptions& options);

}  // namespace wispen::endpoint::lifecycle
