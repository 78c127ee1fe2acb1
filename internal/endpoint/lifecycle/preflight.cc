// Turning the install options into the configuration, the checks before
// anything is written, the collector program, and the runtime configurators.
#include <fmt/core.h>

#include <algorithm>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "internal/endpoint/lifecycle/logaccess.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::lifecycle {

namespace {

// The health port for the HTTP and gRPC ports when none is asked for: the
// first of H+8815, H+1, H-1, H+2, H-2 in range and clashing with neither.
int64_t DeriveHealthPort(int64_t http, int64_t grpc) {
  const int64_t h = http < 1 ? kDefaultHTTPPort : http;
  const int64_t g = grpc < 1 ? kDefaultGRPCPort : grpc;
  for (int64_t candidate : {h + kHealthPortOffset, h + 1, h - 1, h + 2, h - 2}) {
    if (candidate >= 1 && candidate <= 65535 && candidate != g && candidate != h) return candidate;
  }
  return kDefaultHealthPort;
}

int64_t HealthOrDefault(int64_t port) { return port > 0 ? port : kDefaultHealthPort; }

}  // namespace

runtimelog::config::Config buildConfig(const EndpointInstallOptions& options) {
  const bool user = options.UserMode;
  const std::string log_path =
      options.LogPath.empty() ? runtimelog::writer::DefaultPath(user).string() : options.LogPath;
  runtimelog::config::Config cfg = runtimelog::config::Default(user, log_path);

  if (auto mode = autoUpdateModeFromConfigFile(runtimelog::config::ConfigPath(user)); mode && !mode->empty()) {
    cfg.auto_update = runtimelog::config::AutoUpdate{*mode};
  }

  if (auto stored = runtimelog::config::Load(user)) {
    if (stored->managed_ingest) cfg.managed_ingest = stored->managed_ingest;
    if (stored->inventory) cfg.inventory = stored->inventory;
    if (stored->session_sync) cfg.session_sync = stored->session_sync;
    cfg.workspace_spool_roots = stored->workspace_spool_roots;
    cfg.log_access = stored->log_access;
    if (stored->destinations && stored->destinations->otlp_forward) {
      runtimelog::config::Destinations d;
      d.otlp_forward = stored->destinations->otlp_forward;
      cfg.destinations = std::move(d);
    }
    auto dashboard = runtimelog::config::ParseDashboardMode(stored->dashboard);
    cfg.dashboard = dashboard ? *dashboard : std::string("disabled");
  } else if (!user) {
    if (runtimeLogAccessRestricted(log_path)) cfg.log_access = "restricted";
    if (dashboardMarkerExists()) cfg.dashboard = "disabled";
  }

  if (!options.LogAccess.empty()) cfg.log_access = options.LogAccess;
  if (options.SessionSync) cfg.session_sync = runtimelog::config::SessionSync{*options.SessionSync};
  if (!options.Dashboard.empty()) cfg.dashboard = options.Dashboard;
  if (options.Harnesses) cfg.harnesses = *options.Harnesses;
  if (options.GRPCPort != 0) cfg.collector.grpc_port = options.GRPCPort;
  if (options.HTTPPort != 0) cfg.collector.http_port = options.HTTPPort;

  cfg.collector.health_port = options.HealthPort;
  if (cfg.collector.health_port == 0) {
    cfg.collector.health_port = DeriveHealthPort(cfg.collector.http_port, cfg.collector.grpc_port);
  }

  cfg.collector.binary_path = options.CollectorPath;
  cfg.collector.include_runtime_metrics = options.IncludeRuntimeMetrics;
  cfg.collector.include_codex_spans = options.IncludeCodexSpans;
  cfg.claude_capture_model_context = options.ClaudeCaptureModelContext;

  if (options.SplunkHEC) {
    if (!cfg.destinations) cfg.destinations.emplace();
    cfg.destinations->splunk_hec = options.SplunkHEC;
  }
  if (options.FalconHEC) {
    if (!cfg.destinations) cfg.destinations.emplace();
    cfg.destinations->falcon_hec = options.FalconHEC;
  }
  if (options.OTLPForward) {
    if (!options.OTLPForward->endpoint.empty() || options.OTLPForward->enabled) {
      if (!cfg.destinations) cfg.destinations.emplace();
      cfg.destinations->otlp_forward = options.OTLPForward;
    } else if (cfg.destinations) {
      cfg.destinations->otlp_forward.reset();
    }
  }
  if (cfg.destinations) runtimelog::config::NormalizeDestinations(cfg);
  return cfg;
}

bool existingCollectorReady(const runtimelog::config::Config& cfg) {
  collector::Status now = collector::CheckStatus(cfg);
  if (!now.GRPCReady || !now.HTTPReady) return false;
  if (now.HealthReady) return true;
  auto stored = runtimelog::config::Load(cfg.user_mode);
  if (!stored) return false;
  if (HealthOrDefault(stored->collector.health_port) == now.HealthPort) return false;
  runtimelog::config::Config previous = *stored;
  previous.collector.grpc_port = cfg.collector.grpc_port;
  previous.collector.http_port = cfg.collector.http_port;
  return collector::CheckStatus(previous).HealthReady;
}

Status preflight(bool start, const std::string& service_kind, const runtimelog::config::Config& cfg) {
  if (auto st = runtimelog::config::ValidateDestinations(cfg.destinations); !st) return st;
  if (auto st = validateLogAccess(cfg); !st) return st;
  if (auto st = validateDashboard(cfg); !st) return st;

  service::Manager manager{cfg.user_mode, service_kind};
  if (!manager.Available()) {
    if (!service_kind.empty()) {
      return errors::Errorf("--service={} is not usable here: {}", service_kind,
                            manager.UnsupportedReason());
    }
    return errors::Errorf("no usable service manager on this host: {}",
                          manager.UnsupportedReason());
  }
  if (!cfg.user_mode && !systemPrivileges()) {
    return errors::New(
        "system install needs elevated privileges; run this as root (for example with sudo), or "
        "omit --system for the default user install");
  }
  if (auto st = runtimelog::config::ValidateCollectorPorts(cfg.collector); !st) return st;
  if (!start) return {};

  const int64_t grpc = cfg.collector.grpc_port;
  const int64_t http = cfg.collector.http_port;
  const int64_t health = HealthOrDefault(cfg.collector.health_port);
  const bool grpc_free = collector::PortAvailable(grpc);
  const bool http_free = collector::PortAvailable(http);
  if (grpc_free && http_free && collector::PortAvailable(health)) return {};

  service::Status status = manager.Status();
  if (status.Loaded && existingCollectorReady(cfg)) return {};
  if (grpc_free && http_free && status.Running) return {};

  // Without our own collector service nothing will release the ports: say
  // at once which are busy, who holds them and the flag that moves each.
  if (!status.Loaded && !status.Running) {
    return errors::Errorf("{}", collector::BusyPorts(grpc, http, health));
  }
  // Our service is there but not answering: it may be stopping, so its
  // ports get a while to be released. Say at once which port is busy,
  // rather than after the whole wait.
  if (auto now = collector::WaitForPortsAvailable(grpc, http, health, std::chrono::milliseconds(0));
      !now) {
    fmt::print(stderr, "{}; waiting up to {}s for it to be released\n", now.error().Message(),
               std::chrono::duration_cast<std::chrono::seconds>(portReleaseWait).count());
  }
  if (auto st = collector::WaitForPortsAvailable(grpc, http, health, portReleaseWait); !st) {
    return errors::Errorf("{}", collector::BusyPorts(grpc, http, health));
  }
  return {};
}

Result<std::string> usableCollectorBinary(const runtimelog::config::Config& cfg) {
  auto path = collector::ResolveBinary(cfg.collector.binary_path);
  if (!path) return path.error();
  if (auto st = collector::CheckComponents(*path, cfg); !st) return st.error();
  return *path;
}

ConfiguredHarnesses configureHarnesses(const runtimelog::config::Config& cfg) {
  ConfiguredHarnesses out;
  const std::string grpc = fmt::format("http://127.0.0.1:{}", cfg.collector.grpc_port);
  const std::string http = fmt::format("http://127.0.0.1:{}", cfg.collector.http_port);
  const int64_t http_port = cfg.collector.http_port;
  auto hooks_only = [](std::string_view runtime, std::string_view name) {
    return errors::Errorf(
        "{} telemetry is installed with `wispen endpoint hooks install --harness {}`, not "
        "endpoint install",
        runtime, name);
  };
  using R = runtimes::catalog::Runtime;
  for (const auto& name : cfg.harnesses) {
    if (name.empty()) continue;
    Result<std::string> written =
        errors::Errorf("unsupported harness {}", textquote::Quote(name));
    // Names are taken as written: lower case, "_" or "-" between words.
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const std::optional<R> runtime = runtimes::catalog::LookupForm(name) == dashed
                                         ? runtimes::catalog::FindCommandName(name)
                                         : std::nullopt;
    if (runtime) {
      const auto& d = runtimes::catalog::Describe(*runtime);
      const LifecycleRow* row = LifecycleRowOf(*runtime);
      if (row && row->configure) {
        written = row->configure(HarnessInstall{.grpc = grpc,
                                                .http = http,
                                                .user_mode = cfg.user_mode,
                                                .capture_model_context =
                                                    cfg.claude_capture_model_context});
      } else if (row && row->hooks_only) {
        written = hooks_only(d.display_name, d.hook_target);
      } else if (!d.install_refusal.empty()) {
        // Set up elsewhere: the descriptor says where.
        written = errors::New(fmt::format(fmt::runtime(d.install_refusal),
                                          fmt::arg("port", http_port), fmt::arg("name", name)));
      }
    }
    if (!written) {
      out.status = written.error();
      return out;
    }
    out.files.push_back(*written);
  }
  return out;
}

}  // namespace wispen::endpoint::lifecycle
