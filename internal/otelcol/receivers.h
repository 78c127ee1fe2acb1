// The listeners of the collector whose engines stay out of other files: the
// OTLP/gRPC server (the only file that reads the gRPC headers) and the local
// ingest socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/otelcol/otlp.h"
#include "lib/errors/errors.h"

namespace wispen::otelcol {

// The answer to one export: a gRPC status code (0 OK, 3 invalid argument,
// 8 resource exhausted, 14 unavailable, 7 permission denied) and message;
// with code 0, the records of the request that were not kept (the answer's
// partial success).
struct ExportAnswer {
  ExportAnswer() = default;
  ExportAnswer(int c, std::string m) : code(c), message(std::move(m)) {}
  int code = 0;
  std::string message;
  Rejections rejected;
};
// `peer` is the caller's address as gRPC names it ("ipv4:127.0.0.1:PORT").
// The body is the message as it came: a message the client compressed is
// a gzip member still (GzipMessage tells), for the handler to inflate
// within its own bounds.
using ExportHandler =
    std::function<ExportAnswer(Signal, std::string_view body, std::string_view peer)>;

// Whether a gRPC message is a gzip member: its first byte, 0x1f, would be a
// field of wire type 7 in a protobuf message, which no message holds.
inline bool GzipMessage(std::string_view body) { return body.starts_with("\x1f\x8b"); }

// The full method name of the signal's OTLP Export call.
std::string_view ExportMethod(Signal s);

// Serves the OTLP LogsService, MetricsService and TraceService Export calls
// on 127.0.0.1:port through a generic service; other methods answer
// "unimplemented", calls from outside loopback "permission denied". The
// transport inflates no message: `max_recv_bytes` bounds what is read off
// the connection, and the handler inflates a gzip message (the only
// compression accepted) within its own bounds.
class GRPCReceiver {
 public:
  // With `tls` (certificate chain and key, PEM) the receiver speaks TLS.
  // With `memory_bytes` the transport holds at most about that much for the
  // messages it is reading (a call past it fails with "resource exhausted").
  struct TLS {
    std::string cert_pem;
    std::string key_pem;
  };
  static Result<std::unique_ptr<GRPCReceiver>> Start(int port, int64_t max_recv_bytes,
                                                     ExportHandler handler,
                                                     std::optional<TLS> tls = std::nullopt,
                                                     int64_t memory_bytes = 0);
  ~GRPCReceiver();
  int Port() const;
  void Shutdown();

  struct Impl;

 private:
  explicit GRPCReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client port of a gRPC peer name ("ipv4:127.0.0.1:PORT",
// "ipv6:[::1]:PORT"); -1 when it names none.
int GRPCPeerPort(std::string_view peer);
// The account's login name; its number as text when it has none.
std::string AccountName(uint32_t uid);

// What the ingest socket hands to the collector for one connection: the
// event lines and the account of the process that sent them.
struct IngestBatch {
  std::string log_path;
  std::vector<std::string> lines;
  uint32_t peer_uid = 0;
};
struct IngestReply {
  int64_t accepted = 0;
  int64_t rejected = 0;
  std::string error;
};
using IngestHandler = std::function<IngestReply(const IngestBatch&)>;

// Serves WISPEN-INGEST/1 on a Unix socket: greeting, header line with the
// log path, event lines until the client closes its side; the reply is one
// JSON line. A socket file a stopped collector left is replaced; one that a
// live collector answers on is an error. The socket is open to every local
// account (mode 0666): each connection's account is read with SO_PEERCRED.
class IngestServer {
 public:
  static Result<std::unique_ptr<IngestServer>> Start(const std::string& socket_path,
                                                     IngestHandler handler);
  ~IngestServer();
  void Shutdown();

  struct Impl;

 private:
  explicit IngestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one connection's request (the greeting, the header line naming the
// log, then event lines up to the end; an empty last line is no event) into
// `batch`'s log path and lines. Returns the reply's error when the request
// is refused ("bad greeting", "missing header", "bad header", "more than 256
// lines in one request"), else "".
std::string ParseIngestRequest(std::string_view request, IngestBatch& batch);

// The reply line for a batch (without the line feed).
std::string EncodeIngestReply(const IngestReply& reply);

}  // namespace wispen::otelcol
