// The JSON forms of the install options and result.
#include "internal/endpoint/lifecycle/install.h"
#include "lib/json/mapping.h"

// The cloud forwarder's reconcile result, as the install reports it; the
// mapping sits in the result's own namespace so that lookup finds it.
namespace wispen::endpoint::morvellan {

constexpr auto JsonFields(json::Tag<ReconcileResult>) {
  using R = ReconcileResult;
  return json::List{
      json::Field{"vector_config", &R::VectorConfig, json::kOmitEmpty},
      json::Field{"privacy_mode", &R::PrivacyMode, json::kOmitEmpty},
      json::Field{"metadata_hash", &R::MetadataHash, json::kOmitEmpty},
      json::Field{"skipped", &R::Skipped, json::kOmitEmpty},
      json::Field{"unchanged", &R::Unchanged, json::kOmitEmpty},
      json::Field{"updated", &R::Updated, json::kOmitEmpty},
      json::Field{"unit_updated", &R::UnitUpdated, json::kOmitEmpty},
      json::Field{"restarted", &R::Restarted, json::kOmitEmpty},
      json::Field{"reregistered", &R::Reregistered, json::kOmitEmpty},
      json::Field{"warning", &R::Warning, json::kOmitEmpty},
      json::Field{"draining", &R::Draining, json::kOmitEmpty},
      json::Field{"connection_settled", &R::ConnectionSettled, json::kOmitEmpty},
  };
}

}  // namespace wispen::endpoint::morvellan

namespace wispen::endpoint::lifecycle {

constexpr auto JsonFields(json::Tag<SentinelReconcileResult>) {
  using R = SentinelReconcileResult;
  return json::List{
      json::Field{"skipped", &R::Skipped, json::kOmitEmpty},
      json::Field{"unchanged", &R::Unchanged, json::kOmitEmpty},
      json::Field{"restarted", &R::Restarted, json::kOmitEmpty},
      json::Field{"not_started", &R::NotStarted, json::kOmitEmpty},
      json::Field{"warning", &R::Warning, json::kOmitEmpty},
  };
}
constexpr auto JsonFields(json::Tag<NetdReconcileResult>) {
  using R = NetdReconcileResult;
  return json::List{
      json::Field{"skipped", &R::Skipped, json::kOmitEmpty},
      json::Field{"unchanged", &R::Unchanged, json::kOmitEmpty},
      json::Field{"restarted", &R::Restarted, json::kOmitEmpty},
      json::Field{"not_started", &R::NotStarted, json::kOmitEmpty},
      json::Field{"warning", &R::Warning, json::kOmitEmpty},
  };
}

namespace {

// An OTLP forward as the options carry it: the configuration's members and
// the header values.
struct ForwardOption {
  runtimelog::config::OTLPForward forward;
  std::map<std::string, std::string> headers;
};

struct OptionsJSON {
  bool user_mode = true;
  std::string log_path;
  std::optional<std::vector<std::string>> harnesses;
  int64_t grpc_port = 0;
  int64_t http_port = 0;
  int64_t health_port = 0;
  std::string collector_path;
  bool start = false;
  bool include_runtime_metrics = false;
  bool include_codex_spans = false;
  bool claude_capture_model_context = false;
  std::optional<runtimelog::config::HECDestination> splunk_hec;
  std::optional<runtimelog::config::HECDestination> falcon_hec;
  std::optional<json::Value> otlp_forward;
  std::string service_kind;
  std::string log_access;
  std::vector<std::string> log_readers;
  std::optional<bool> session_sync;
  std::string dashboard;
};

constexpr auto JsonFields(json::Tag<OptionsJSON>) {
  return json::List{
      json::Field{"user_mode", &OptionsJSON::user_mode},
      json::Field{"log_path", &OptionsJSON::log_path},
      json::Field{"harnesses", &OptionsJSON::harnesses},
      json::Field{"grpc_port", &OptionsJSON::grpc_port},
      json::Field{"http_port", &OptionsJSON::http_port},
      json::Field{"health_port", &OptionsJSON::health_port},
      json::Field{"collector_path", &OptionsJSON::collector_path},
      json::Field{"start", &OptionsJSON::start},
      json::Field{"include_runtime_metrics", &OptionsJSON::include_runtime_metrics},
      json::Field{"include_codex_spans", &OptionsJSON::include_codex_spans},
      json::Field{"claude_capture_model_context", &OptionsJSON::claude_capture_model_context},
      json::Field{"splunk_hec", &OptionsJSON::splunk_hec},
      json::Field{"falcon_hec", &OptionsJSON::falcon_hec},
      json::Field{"otlp_forward", &OptionsJSON::otlp_forward},
      json::Field{"service_kind", &OptionsJSON::service_kind},
      json::Field{"log_access", &OptionsJSON::log_access},
      json::Field{"log_readers", &OptionsJSON::log_readers},
      json::Field{"session_sync", &OptionsJSON::session_sync},
      json::Field{"dashboard", &OptionsJSON::dashboard},
  };
}

struct Headers {
  std::map<std::string, std::string> headers;
};
constexpr auto JsonFields(json::Tag<Headers>) {
  return json::List{json::Field{"headers", &Headers::headers}};
}

struct ResultJSON {
  std::string config_path;
  std::string collector_config_path;
  std::string unit_path;
  std::string log_path;
  std::string manifest_path;
  std::vector<std::string> harness_configs;
  json::Value linger;
  std::string inventory_job_unit;
  std::string inventory_job_problem;
  std::string session_sync_job_unit;
  std::string session_sync_job_problem;
  std::string log_access;
  bool log_group_created = false;
  std::vector<std::string> log_readers_added;
  std::vector<std::string> log_reader_problems;
  std::optional<ManagedForwarderResult> managed_forwarder;
  std::optional<SentinelReconcileResult> sentinel_forwarder;
  std::optional<NetdReconcileResult> netd;
  std::string excerpt_plan_error;
};

constexpr auto JsonFields(json::Tag<ResultJSON>) {
  using R = ResultJSON;
  return json::List{
      json::Field{"config_path", &R::config_path, json::kOmitEmpty},
      json::Field{"collector_config_path", &R::collector_config_path, json::kOmitEmpty},
      json::Field{"unit_path", &R::unit_path, json::kOmitEmpty},
      json::Field{"log_path", &R::log_path, json::kOmitEmpty},
      json::Field{"manifest_path", &R::manifest_path, json::kOmitEmpty},
      json::Field{"harness_configs", &R::harness_configs, json::kOmitEmpty},
      json::Field{"linger", &R::linger, json::kOmitEmpty},
      json::Field{"inventory_job_unit", &R::inventory_job_unit, json::kOmitEmpty},
      json::Field{"inventory_job_problem", &R::inventory_job_problem, json::kOmitEmpty},
      json::Field{"session_sync_job_unit", &R::session_sync_job_unit, json::kOmitEmpty},
      json::Field{"session_sync_job_problem", &R::session_sync_job_problem, json::kOmitEmpty},
      json::Field{"log_access", &R::log_access, json::kOmitEmpty},
      json::Field{"log_group_created", &R::log_group_created, json::kOmitEmpty},
      json::Field{"log_readers_added", &R::log_readers_added, json::kOmitEmpty},
      json::Field{"log_reader_problems", &R::log_reader_problems, json::kOmitEmpty},
      json::Field{"managed_forwarder", &R::managed_forwarder, json::kOmitEmpty},
      json::Field{"sentinel_forwarder", &R::sentinel_forwarder, json::kOmitEmpty},
      json::Field{"netd", &R::netd, json::kOmitEmpty},
      json::Field{"excerpt_plan_error", &R::excerpt_plan_error, json::kOmitEmpty},
  };
}

}  // namespace

Result<EndpointInstallOptions> DecodeEndpointInstallOptions(std::string_view text) {
  OptionsJSON in;
  if (auto st = json::Unmarshal(text, in); !st) return st.error();
  EndpointInstallOptions o;
  o.UserMode = in.user_mode;
  o.LogPath = std::move(in.log_path);
  o.Harnesses = std::move(in.harnesses);
  o.GRPCPort = in.grpc_port;
  o.HTTPPort = in.http_port;
  o.HealthPort = in.health_port;
  o.CollectorPath = std::move(in.collector_path);
  o.Start = in.start;
  o.IncludeRuntimeMetrics = in.include_runtime_metrics;
  o.IncludeCodexSpans = in.include_codex_spans;
  o.ClaudeCaptureModelContext = in.claude_capture_model_context;
  o.SplunkHEC = std::move(in.splunk_hec);
  o.FalconHEC = std::move(in.falcon_hec);
  if (in.otlp_forward && in.otlp_forward->is_object()) {
    runtimelog::config::OTLPForward forward;
    if (auto st = json::DecodeFrom(*in.otlp_forward, forward); !st) return st.error();
    Headers h;
    if (auto st = json::DecodeFrom(*in.otlp_forward, h); !st) return st.error();
    forward.headers = std::move(h.headers);
    o.OTLPForward = std::move(forward);
  }
  o.ServiceKind = std::move(in.service_kind);
  o.LogAccess = std::move(in.log_access);
  o.LogReaders = std::move(in.log_readers);
  o.SessionSync = in.session_sync;
  o.Dashboard = std::move(in.dashboard);
  return o;
}

std::string EncodeEndpointInstallResult(const EndpointInstallResult& r) {
  ResultJSON out;
  out.config_path = r.ConfigPath;
  out.collector_config_path = r.CollectorConfigPath;
  out.unit_path = r.UnitPath;
  out.log_path = r.LogPath;
  out.manifest_path = r.ManifestPath;
  out.harness_configs = r.HarnessConfigs;
  const auto& l = r.Linger;
  if (l.Applicable || l.Enabled || !l.Detail.empty() || !l.Remediation.empty()) {
    auto v = json::Parse(service::LingerOutcomeJSON(l));
    if (v) out.linger = std::move(*v);
  }
  out.inventory_job_unit = r.InventoryJobUnit;
  out.inventory_job_problem = r.InventoryJobProblem;
  out.session_sync_job_unit = r.SessionSyncJobUnit;
  out.session_sync_job_problem = r.SessionSyncJobProblem;
  out.log_access = r.LogAccess;
  out.log_group_created = r.LogGroupCreated;
  out.log_readers_added = r.LogReadersAdded;
  out.log_reader_problems = r.LogReaderProblems;
  out.managed_forwarder = r.ManagedForwarder;
  out.sentinel_forwarder = r.SentinelForwarder;
  out.netd = r.Netd;
  out.excerpt_plan_error = r.ExcerptPlanError;
  return json::Marshal(out);
}

}  // namespace wispen::endpoint::lifecycle
