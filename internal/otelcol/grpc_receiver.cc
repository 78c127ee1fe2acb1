// OTLP over gRPC through a generic service: the three Export methods are
// unary calls whose request bytes are decoded by the caller's handler, so no
// generated code is needed. The response messages are empty.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <fmt/format.h>

#include "internal/otelcol/receivers.h"

namespace wispen::otelcol {

namespace {

bool LoopbackPeer(std::string_view peer) {
  return peer.starts_with("ipv4:127.") || peer.starts_with("ipv6:[::1]") ||
         peer.starts_with("ipv6:%5B::1%5D") || peer.starts_with("unix:");
}

class ExportReactor : public grpc::ServerGenericBidiReactor {
 public:
  ExportReactor(grpc::GenericCallbackServerContext* ctx, const ExportHandler* handler)
      : ctx_(ctx), handler_(handler) {
    const std::string& method = ctx_->method();
    if (method == ExportMethod(Signal::kLogs)) {
      signal_ = Signal::kLogs;
    } else if (method == ExportMethod(Signal::kMetrics)) {
      signal_ = Signal::kMetrics;
    } else if (method == ExportMethod(Signal::kTraces)) {
      signal_ = Signal::kTraces;
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          fmt::format("unknown method {}", method)));
      return;
    }
    if (!LoopbackPeer(ctx_->peer())) {
      Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "only loopback clients"));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string body;
    if (!request_.Dump(&slices).ok()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "read the request"));
      return;
    }
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    request_.Clear();
    ExportAnswer a = (*handler_)(signal_, body, ctx_->peer());
    if (a.code != 0) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(a.code), a.message));
      return;
    }
    // Records the handler did not keep are the response's partial success.
    if (a.rejected.count > 0) {
      grpc::Slice slice(ExportResponseProto(a.rejected));
      response_ = grpc::ByteBuffer(&slice, 1);
    }
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  const ExportHandler* handler_;
  Signal signal_ = Signal::kLogs;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_{nullptr, 0};
};

class ExportService : public grpc::CallbackGenericService {
 public:
  explicit ExportService(ExportHandler handler) : handler_(std::move(handler)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new ExportReactor(ctx, &handler_);
  }

 private:
  ExportHandler handler_;
};

}  // namespace

std::string_view ExportMethod(Signal s) {
  switch (s) {
    case Signal::kLogs:
      return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
    case Signal::kMetrics:
      return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
    case Signal::kTraces:
      break;
  }
  return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
}

struct GRPCReceiver::Impl {
  std::unique_ptr<ExportService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool stopped = false;
};

GRPCReceiver::GRPCReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GRPCReceiver::~GRPCReceiver() { Shutdown(); }
int GRPCReceiver::Port() const { return impl_->port; }

void GRPCReceiver::Shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Calls in progress finish; new ones are refused.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  impl_->server->Wait();
}

Result<std::unique_ptr<GRPCReceiver>> GRPCReceiver::Start(int port, int64_t max_recv_bytes,
                                                         ExportHandler handler,
                                                         std::optional<TLS> tls,
                                                         int64_t memory_bytes) {
  auto impl = std::make_unique<Impl>();
  impl->service = std::make_unique<ExportService>(std::move(handler));
  grpc::ServerBuilder builder;
  std::string addr = fmt::format("127.0.0.1:{}", port);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  builder.AddListeningPort(addr, credentials, &impl->port);
  // One listener per port: a busy port is an error, not a shared socket.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(static_cast<int>(std::min<int64_t>(max_recv_bytes, INT32_MAX)));
  // gRPC would inflate a compressed message whole, outside the quota, before
  // anything weighs it: a 100 KB gzip member of a 100 MB message took the
  // whole memory limit. Messages reach the handler as they came, and it
  // inflates them within its bounds; deflate, which no OTLP exporter sends
  // and which could not be told from a message, is refused by the transport.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  // gRPC reads a whole message before it weighs it against the message
  // limit, so without a quota a few oversized messages hold hundreds of
  // megabytes; under the quota the transport refuses them as it reads.
  if (memory_bytes > 0) {
    grpc::ResourceQuota quota("otlp");
    quota.Resize(static_cast<size_t>(memory_bytes));
    builder.SetResourceQuota(quota);
  }
  builder.RegisterCallbackGenericService(impl->service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return errors::Errorf("listen on {} for OTLP gRPC: the address is in use or cannot be bound",
                          addr);
  }
  return std::unique_ptr<GRPCReceiver>(new GRPCReceiver(std::move(impl)));
}

}  // namespace wispen::otelcol
