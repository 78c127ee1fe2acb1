// The OTLP forward exporters (otlp over gRPC, otlphttp over HTTP): the
// records a forward pipeline keeps are encoded again as OTLP export requests
// and sent to the configured endpoint from a bounded queue of their own, so a
// slow or absent peer never holds up the runtime log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/otelcol/otlp.h"
#include "lib/errors/errors.h"

namespace wispen::otelcol {

struct ForwardSettings {
  std::string name;  // the exporter's key: "otlp/forward" or "otlphttp/forward"
  bool grpc = true;  // type otlp; false for otlphttp
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;  // values are secrets
  std::chrono::milliseconds timeout{10000};
  bool queue_enabled = true;
  int64_t num_consumers = 2;
  int64_t queue_size = 20;  // requests waiting to be sent
  bool retry_enabled = true;
  std::chrono::milliseconds max_elapsed{120000};
  bool insecure = false;  // gRPC without TLS
  bool insecure_skip_verify = false;
  std::string ca_file;
};

// What a forward pipeline does to a record before it leaves the machine.
struct ForwardPrep {
  bool filter = false;                 // wispen_forward_filter is in the pipeline
  std::vector<std::string> harnesses;  // the runtimes it lets through
  bool claude_api_body = false;        // the API body processor is in the pipeline
  bool capture_model_context = false;  // it keeps request and response bodies
  bool privacy = false;                // wispen_privacy is in the pipeline
  bool metadata_only = false;          // its mode strips contents
};

// Applies the pipeline's processors to `record`: false when the filter keeps
// it local. The API bodies of a runtime whose descriptor says its logs carry
// them become their sizes unless model context is captured; the privacy
// processor in metadata-only mode drops the contents. Every string (attribute values, the body) has its secrets
// redacted in any case: nothing is forwarded with a secret in it.
bool PrepareForward(Record& record, const ForwardPrep& prep);

// The records, all of one signal, as one ExportLogsServiceRequest,
// ExportMetricsServiceRequest or ExportTraceServiceRequest (protobuf).
// Records that follow each other with the same resource and scope share one
// block. Byte values, received as base64 text, go out as that text.
std::string EncodeRequest(Signal signal, const std::vector<Record>& records);

// The outcome of one send: success, or the error and whether it may pass
// when tried again (the peer is down, busy or slow).
struct SendResult {
  Status status;
  bool retryable = false;
};
using ForwardTransport =
    std::function<SendResult(Signal, const std::string& body, std::chrono::milliseconds timeout)>;

// OTLP/HTTP: POSTs application/x-protobuf to the endpoint (a base URL;
// https when it names no scheme) followed by /v1/logs, /v1/metrics or
// /v1/traces, with the headers, verifying the peer's certificate against the
// system roots or the CA file.
Result<ForwardTransport> HTTPTransport(const ForwardSettings& settings);
// OTLP/gRPC: the Export call of the signal's service on host:port (a URL's
// scheme decides plaintext for http, TLS for https; `insecure` sends
// plaintext), with the headers as metadata. Defined in grpc_sender.cc.
Result<ForwardTransport> GRPCTransport(const ForwardSettings& settings);

// Where failures are reported; standard error unless a test replaces it.
using ForwardReport = std::function<void(const std::string& line)>;

// Batches records per signal (after `batch_timeout` or `send_batch_size`
// records), queues the encoded requests (at most queue_size of them, and at
// most `max_bytes` together) and sends them on num_consumers threads, trying
// again with growing pauses for up to max_elapsed. A full queue drops the new
// request; every drop and the first failure of a run of failures is
// reported, never with a header value in it.
class Forwarder {
 public:
  static std::unique_ptr<Forwarder> Start(ForwardSettings settings, ForwardTransport transport,
                                          std::chrono::milliseconds batch_timeout,
                                          int64_t send_batch_size, int64_t max_bytes,
                                          ForwardReport report = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Hands records over; never waits for the peer.
  void Add(Signal signal, std::vector<Record> records);
  // Sends what is batched and queued, each request once more, within the
  // exporter's timeout (5 s at most), reports what is left and stops.
  void Shutdown();

  struct Impl;

 private:
  explicit Forwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wispen::otelcol
