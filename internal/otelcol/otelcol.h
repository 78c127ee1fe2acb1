// The endpoint collector, wispen-otelcol: receives OTLP logs, metrics and
// traces on loopback (gRPC and HTTP), serves the local ingest socket, and
// writes one runtime-log event per log record, data point or span through
// the runtime-log writer. It reads the YAML configuration the install renders
// and refuses any key it does not implement. Linked only into wispen-otelcol:
// wispen and wispen-hooks never depend on this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otelcol/forward.h"
#include "internal/otelcol/hec.h"
#include "internal/otelcol/otlp.h"
#include "lib/errors/errors.h"

namespace wispen::http {
struct Incoming;
struct Answer;
}  // namespace wispen::http

namespace wispen::otelcol {

struct IngestBatch;
struct IngestReply;

inline constexpr std::string_view kProgram = "wispen-otelcol";

// The component listing `wispen-otelcol components` prints: a YAML map with
// the build information and the receivers, processors, exporters and
// extensions this program implements, each a list of `name:` entries.
std::string ComponentsYAML(std::string_view version);

// What one pipeline of the service does with the records of its signal.
struct Pipeline {
  bool defined = false;
  bool memory_limiter = false;
  bool claude_api_body = false;
  bool privacy = false;
  bool batch = false;
  bool forward_filter = false;
  bool peer = false;  // wispen_peer: each request's sending account is looked up
  std::vector<std::string> exporters;
};

// The configuration, as read from the YAML document.
struct Settings {
  // otlp receiver.
  int grpc_port = -1;  // -1: no gRPC protocol; 0 lets the system pick
  int64_t grpc_max_recv_mib = 4;
  int http_port = -1;  // -1: no HTTP protocol; 0 lets the system pick
  bool http_loopback_auth = false;
  // The HTTP protocol is served by the wispen_otlp_http receiver, which
  // keeps each request's connection for the peer lookup.
  bool http_peer_receiver = false;
  int64_t http_max_body_bytes = 20 << 20;
  // memory_limiter.
  int64_t limit_mib = 128;
  std::chrono::milliseconds check_interval{1000};
  // batch.
  std::chrono::milliseconds batch_timeout{200};
  int64_t send_batch_size = 8192;
  // claude_api_body.
  bool capture_model_context = false;
  // The excerpt plan the writers search past their cut with: one of the two
  // plan files of a rules store, and whether that store is the user's (else
  // the system's). Unset: the store of the collector's own account.
  std::string excerpt_plan;
  std::optional<bool> excerpt_plan_user_mode;
  // wispen_privacy: "standard" or "metadata_only".
  std::string privacy_mode = "standard";
  // wispenjson exporter.
  std::string log_path;
  int64_t max_event_bytes = 65536;
  int64_t rotate_bytes = 10485760;
  bool redact_secrets = true;
  bool include_runtime_metrics = false;
  bool include_codex_spans = false;
  // peer_user: events name the account the peer lookup found as their user.
  bool peer_user = false;
  // splunk_hec and falcon_hec exporters the pipelines send to.
  std::vector<HECSettings> hec;
  // health_check extension; -1 when not configured.
  int health_port = -1;
  // wispen_ingest extension.
  bool ingest = false;
  std::string ingest_log_path;
  int64_t ingest_rotate_bytes = 10485760;
  std::string ingest_socket_path;  // empty: the default socket path
  // The otlp or otlphttp forward exporter, when a forward pipeline uses it,
  // and the runtimes wispen_forward_filter lets through.
  std::optional<ForwardSettings> forward;
  std::vector<std::string> forward_harnesses;
  // service pipelines: the main ones and the forward ones.
  Pipeline logs, metrics, traces;
  Pipeline logs_forward, metrics_forward, traces_forward;

  const Pipeline& PipelineOf(Signal s) const {
    return s == Signal::kLogs ? logs : s == Signal::kMetrics ? metrics : traces;
  }
  const Pipeline& ForwardPipelineOf(Signal s) const {
    return s == Signal::kLogs      ? logs_forward
           : s == Signal::kMetrics ? metrics_forward
                                   : traces_forward;
  }
};

// Reads the configuration document. Every key is known or the error names it
// by its path ("collector config: exporters.splunk_hec: ..."); endpoints must
// be 127.0.0.1 or localhost with a port.
Result<Settings> ParseSettings(std::string_view yaml_text);

// A running collector: every listener of the settings bound and serving.
class Collector {
 public:
  // Binds every listener (an error names the one that failed) and starts
  // serving on background threads.
  static Result<std::unique_ptr<Collector>> Start(const Settings& settings,
                                                  std::string agent_version);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Stops the receivers, writes what is batched and stops. Safe twice.
  Status Shutdown();

  // The ports actually bound (useful with port 0 in tests).
  int GRPCPort() const;
  int HTTPPort() const;
  int HealthPort() const;

  // What the OTLP/HTTP receiver answers one request (its guards, decoding
  // and the log write), and what the ingest socket answers one batch, as
  // when they arrive over the listeners; whether the collector serves HTTP
  // or the socket at all does not matter. For fuzzing and tests.
  void AnswerHTTP(const http::Incoming& in, http::Answer& out);
  IngestReply AnswerIngest(const IngestBatch& batch);

  struct Impl;

 private:
  explicit Collector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wispen::otelcol
