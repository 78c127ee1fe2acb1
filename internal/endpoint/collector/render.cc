// The collector's YAML configuration: a small line emitter with the fixed
// layout the collector reads, and its owner-aware write.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::collector {

namespace {

constexpr int kMaxEventBytes = 65536;
constexpr int kRotateBytes = 10485760;

// Lines of a document, two spaces per nesting level.
class Doc {
 public:
  void Line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  // Appends a block rendered elsewhere, indented by `depth` more levels.
  void Block(int depth, std::string_view block) {
    while (!block.empty()) {
      size_t nl = block.find('\n');
      Line(depth, block.substr(0, nl));
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string Q(std::string_view text) { return textquote::Quote(text); }

std::string Inline(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

bool SplunkOn(const runtimelog::config::Config& cfg) {
  return cfg.destinations && cfg.destinations->splunk_hec && cfg.destinations->splunk_hec->enabled;
}
bool FalconOn(const runtimelog::config::Config& cfg) {
  return cfg.destinations && cfg.destinations->falcon_hec && cfg.destinations->falcon_hec->enabled;
}
bool ForwardOn(const runtimelog::config::Config& cfg) {
  return cfg.destinations && cfg.destinations->otlp_forward &&
         cfg.destinations->otlp_forward->enabled;
}

// Source, sourcetype and index of a HEC destination, each when set.
void HecLabels(Doc& d, const runtimelog::config::HECDestination& h) {
  if (!h.source.empty()) d.Line(1, "source: " + Q(h.source));
  if (!h.sourcetype.empty()) d.Line(1, "sourcetype: " + Q(h.sourcetype));
  if (!h.index.empty()) d.Line(1, "index: " + Q(h.index));
}

}  // namespace

std::string excerptPlanYAML(const runtimelog::config::Config& cfg, bool command_output_plan) {
  auto path = runtimelog::config::BaseDir(cfg.user_mode) / "rules" /
              (command_output_plan ? ".excerpt-plan-2.json" : ".excerpt-plan.json");
  return "excerpt_plan: " + Q(path.string());
}

std::string splunkHECYAML(const runtimelog::config::Config& cfg) {
  if (!SplunkOn(cfg)) return "";
  const auto& h = *cfg.destinations->splunk_hec;
  Doc d;
  d.Line(0, "splunk_hec:");
  d.Line(1, "token: " + Q(h.token));
  d.Line(1, "endpoint: " + Q(h.endpoint));
  HecLabels(d, h);
  if (h.insecure_skip_verify || !h.ca_file.empty()) {
    d.Line(1, "tls:");
    if (h.insecure_skip_verify) d.Line(2, "insecure_skip_verify: true");
    if (!h.ca_file.empty()) d.Line(2, "ca_file: " + Q(h.ca_file));
  }
  return d.Take();
}

std::string falconHECYAML(bool peer, const runtimelog::config::Config& cfg) {
  if (!FalconOn(cfg)) return "";
  const auto& h = *cfg.destinations->falcon_hec;
  Doc d;
  d.Line(0, "falcon_hec:");
  d.Line(1, "token: " + Q(h.token));
  d.Line(1, "endpoint: " + Q(h.endpoint));
  if (cfg.collector.include_runtime_metrics) d.Line(1, "include_runtime_metrics: true");
  if (cfg.collector.include_codex_spans) d.Line(1, "include_codex_spans: true");
  if (cfg.claude_capture_model_context) d.Line(1, "capture_model_context: true");
  if (peer) d.Line(1, "peer_user: true");
  HecLabels(d, h);
  if (h.insecure_skip_verify) d.Line(1, "insecure_skip_verify: true");
  if (!h.ca_file.empty()) d.Line(1, "ca_file: " + Q(h.ca_file));
  return d.Take();
}

std::pair<std::string, std::string> otlpForwardYAML(const runtimelog::config::Config& cfg) {
  if (!ForwardOn(cfg)) return {"", ""};
  const auto& f = *cfg.destinations->otlp_forward;
  std::string type = f.protocol == "http/protobuf" ? "otlphttp" : "otlp";
  std::string name = type + "/forward";
  Doc d;
  d.Line(0, name + ":");
  d.Line(1, "endpoint: " + Q(f.endpoint));
  if (!f.headers.empty()) {
    d.Line(1, "headers:");
    // std::map keeps the names in ascending byte order.
    for (const auto& [k, v] : f.headers) d.Line(2, Q(k) + ": " + Q(v));
  }
  d.Line(1, "timeout: 10s");
  d.Line(1, "sending_queue:");
  d.Line(2, "enabled: true");
  d.Line(2, "num_consumers: 2");
  d.Line(2, "queue_size: 20");
  d.Line(1, "retry_on_failure:");
  d.Line(2, "enabled: true");
  d.Line(2, "max_elapsed_time: 120s");
  if (f.insecure || f.insecure_skip_verify || !f.ca_file.empty()) {
    d.Line(1, "tls:");
    if (f.insecure) d.Line(2, "insecure: true");
    if (f.insecure_skip_verify) d.Line(2, "insecure_skip_verify: true");
    if (!f.ca_file.empty()) d.Line(2, "ca_file: " + Q(f.ca_file));
  }
  return {d.Take(), name};
}

std::string renderConfig(const Capabilities& caps, const runtimelog::config::Config& input) {
  runtimelog::config::Config cfg = input;
  runtimelog::config::NormalizeDestinations(cfg);
  const bool peer = caps.peer_lookup;
  const bool capture = cfg.claude_capture_model_context;
  const std::string plan =
      caps.excerpt_plan ? excerptPlanYAML(cfg, caps.command_output_plan) : std::string();
  const std::string splunk = splunkHECYAML(cfg);
  const std::string falcon = falconHECYAML(peer, cfg);
  const auto [forward, forward_name] = otlpForwardYAML(cfg);
  const bool forwarding = !forward_name.empty();
  const bool ingest = cfg.RestrictedLogAccess();
  const int64_t health = HealthPortOf(cfg);

  std::vector<std::string> exporters{"wispenjson"};
  if (!splunk.empty()) exporters.push_back("splunk_hec");
  if (!falcon.empty()) exporters.push_back("falcon_hec");
  const bool privacy_main = exporters.size() >= 2;
  const bool privacy = privacy_main || forwarding;

  const std::string http_endpoint = fmt::format("endpoint: 127.0.0.1:{}", cfg.collector.http_port);
  Doc d;
  d.Line(0, "receivers:");
  d.Line(1, "otlp:");
  d.Line(2, "protocols:");
  d.Line(3, "grpc:");
  d.Line(4, fmt::format("endpoint: 127.0.0.1:{}", cfg.collector.grpc_port));
  if (capture) d.Line(4, "max_recv_msg_size_mib: 32");
  if (!peer) {
    d.Line(3, "http:");
    d.Line(4, http_endpoint);
    d.Line(4, "include_metadata: true");
    d.Line(4, "auth:");
    d.Line(5, "authenticator: loopback_host");
  } else {
    d.Line(1, "wispen_otlp_http:");
    d.Line(2, http_endpoint);
    d.Line(2, "include_metadata: true");
    d.Line(2, "auth:");
    d.Line(3, "authenticator: loopback_host");
  }

  d.Line(0, "processors:");
  d.Line(1, "memory_limiter:");
  d.Line(2, "check_interval: 1s");
  d.Line(2, "limit_mib: 128");
  d.Line(1, "batch:");
  d.Line(2, "timeout: 5s");
  d.Line(2, "send_batch_size: 128");
  d.Line(1, "claude_api_body:");
  if (capture) d.Line(2, "capture_model_context: true");
  if (!plan.empty()) d.Line(2, plan);
  if (privacy) d.Line(1, "wispen_privacy: {}");
  if (forwarding) {
    std::vector<std::string> quoted;
    for (const auto& h : cfg.destinations->otlp_forward->harnesses) quoted.push_back(Q(h));
    d.Line(1, "wispen_forward_filter:");
    d.Line(2, "harnesses: " + Inline(quoted));
  }
  if (peer) d.Line(1, "wispen_peer: {}");

  d.Line(0, "exporters:");
  d.Line(1, "wispenjson:");
  d.Line(2, "path: " + Q(cfg.log_path));
  d.Line(2, fmt::format("max_event_bytes: {}", kMaxEventBytes));
  d.Line(2, fmt::format("rotate_bytes: {}", kRotateBytes));
  d.Line(2, "redact_secrets: true");
  if (cfg.collector.include_runtime_metrics) d.Line(2, "include_runtime_metrics: true");
  if (cfg.collector.include_codex_spans) d.Line(2, "include_codex_spans: true");
  if (capture) d.Line(2, "capture_model_context: true");
  if (peer) d.Line(2, "peer_user: true");
  if (!plan.empty()) d.Line(2, plan);
  d.Block(1, splunk);
  d.Block(1, falcon);
  d.Block(1, forward);

  d.Line(0, "extensions:");
  d.Line(1, "health_check:");
  d.Line(2, fmt::format("endpoint: 127.0.0.1:{}", health));
  d.Line(1, "loopback_host:");
  if (ingest) {
    d.Line(1, "wispen_ingest:");
    d.Line(2, "log_path: " + Q(cfg.log_path));
    d.Line(2, fmt::format("rotate_bytes: {}", kRotateBytes));
  }

  std::vector<std::string> receivers{"otlp"};
  if (peer) receivers.push_back("wispen_otlp_http");
  auto main_procs = [&](bool logs) {
    std::vector<std::string> p{"memory_limiter"};
    if (peer) p.push_back("wispen_peer");
    if (logs) p.push_back("claude_api_body");
    if (privacy_main) p.push_back("wispen_privacy");
    p.push_back("batch");
    return p;
  };
  auto forward_procs = [&](bool logs) {
    std::vector<std::string> p{"memory_limiter", "wispen_forward_filter"};
    if (logs) p.push_back("claude_api_body");
    p.push_back("wispen_privacy");
    p.push_back("batch");
    return p;
  };
  auto pipeline = [&](std::string_view name, const std::vector<std::string>& procs,
                      const std::vector<std::string>& exps) {
    d.Line(2, fmt::format("{}:", name));
    d.Line(3, "receivers: " + Inline(receivers));
    d.Line(3, "processors: " + Inline(procs));
    d.Line(3, "exporters: " + Inline(exps));
  };

  d.Line(0, "service:");
  d.Line(1, "telemetry:");
  d.Line(2, "metrics:");
  d.Line(3, "level: none");
  std::vector<std::string> exts{"health_check", "loopback_host"};
  if (ingest) exts.push_back("wispen_ingest");
  d.Line(1, "extensions: " + Inline(exts));
  d.Line(1, "pipelines:");
  pipeline("logs", main_procs(true), exporters);
  pipeline("traces", main_procs(false), exporters);
  pipeline("metrics", main_procs(false), exporters);
  if (forwarding) {
    pipeline("logs/forward", forward_procs(true), {forward_name});
    pipeline("traces/forward", forward_procs(false), {forward_name});
    pipeline("metrics/forward", forward_procs(false), {forward_name});
  }
  return d.Take();
}

std::string ConfigYAML(const runtimelog::config::Config& cfg) {
  return renderConfig(capabilitiesForConfig(cfg), cfg);
}

bool carriesSecret(const runtimelog::config::Config& cfg) {
  if (!cfg.destinations) return false;
  const auto& d = *cfg.destinations;
  if (d.splunk_hec && !d.splunk_hec->token.empty()) return true;
  if (d.falcon_hec && !d.falcon_hec->token.empty()) return true;
  return d.otlp_forward && !d.otlp_forward->headers.empty();
}

wispen::Status DefaultWriteConfig(const runtimelog::config::Config& input) {
  runtimelog::config::Config cfg = input;
  runtimelog::config::NormalizeDestinations(cfg);
  if (auto s = runtimelog::config::ValidateDestinations(cfg.destinations); !s) return s;
  if (cfg.collector.config_path.empty()) return errors::New("no collector config path is set");
  const std::filesystem::path target(cfg.collector.config_path);
  if (!target.parent_path().empty()) {
    if (auto s = sys::MkdirAll(target.parent_path(), 0755); !s) return s;
  }
  if (!cfg.collector.spool_path.empty()) {
    auto spool_dir = std::filesystem::path(cfg.collector.spool_path).parent_path();
    if (!spool_dir.empty()) {
      if (auto s = sys::MkdirAll(spool_dir, 0755); !s) return s;
    }
  }
  std::string doc = ConfigYAML(cfg);
  if (carriesSecret(cfg)) {
    // Owner-only from the first byte, in user mode too: the document is
    // built in a 0600 temporary file and renamed over the old one, so a
    // token is never readable through an older, wider file.
    if (cfg.user_mode) return runtimelog::sysacl::posix::WriteUserSecretFile(target, doc);
    return runtimelog::sysacl::posix::WriteSecretFile(target, doc);
  }
  return atomicfile::Write(target, doc, 0644);
}

}  // namespace wispen::endpoint::collector
