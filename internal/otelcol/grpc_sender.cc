// The otlp forward exporter's transport: unary Export calls through a
// generic stub, so no generated code is needed. Lives beside the receiver as
// the only other file that reads the gRPC headers.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>

#include <cctype>
#include <future>

#include <fmt/format.h>

#include "internal/otelcol/forward.h"
#include "internal/otelcol/otelcol.h"
#include "internal/otelcol/receivers.h"
#include "lib/sys/sys.h"

namespace wispen::otelcol {

namespace {

// The codes a later try may get past: the peer is down, busy or slow.
bool RetryableCode(grpc::StatusCode c) {
  return c == grpc::StatusCode::UNAVAILABLE || c == grpc::StatusCode::RESOURCE_EXHAUSTED ||
         c == grpc::StatusCode::DEADLINE_EXCEEDED || c == grpc::StatusCode::ABORTED ||
         c == grpc::StatusCode::CANCELLED || c == grpc::StatusCode::OUT_OF_RANGE ||
         c == grpc::StatusCode::DATA_LOSS;
}

}  // namespace

Result<ForwardTransport> GRPCTransport(const ForwardSettings& s) {
  // host:port, or a URL whose scheme decides the transport security.
  std::string target = s.endpoint;
  bool plaintext = s.insecure;
  if (size_t scheme = target.find("://"); scheme != std::string::npos) {
    std::string name = target.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "http") {
      plaintext = true;
    } else if (name != "https") {
      return errors::Errorf("{}: the endpoint's scheme {:?} is not http or https", s.name, name);
    }
    target = target.substr(scheme + 3);
    if (size_t slash = target.find('/'); slash != std::string::npos) target.resize(slash);
  }
  if (target.empty() || target.rfind(':') == std::string::npos) {
    return errors::Errorf("{}: the endpoint {:?} is not host:port", s.name, target);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (plaintext) {
    credentials = grpc::InsecureChannelCredentials();
  } else if (s.insecure_skip_verify) {
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    credentials = grpc::experimental::TlsCredentials(options);
  } else {
    grpc::SslCredentialsOptions options;
    if (!s.ca_file.empty()) {
      auto pem = sys::ReadFile(s.ca_file);
      if (!pem) return errors::Wrap(pem.error(), "{}: read the CA file", s.name);
      options.pem_root_certs = std::move(*pem);
    }
    credentials = grpc::SslCredentials(options);
  }
  if (credentials == nullptr) return errors::Errorf("{}: the TLS settings are not usable", s.name);
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(std::string(kProgram));
  args.SetMaxReceiveMessageSize(4 << 20);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, credentials, args);
  // gRPC metadata names are lower-case.
  std::vector<std::pair<std::string, std::string>> metadata;
  // gRPC takes keys of 0-9, a-z, "_", "-" and "." and printable ASCII values
  // (binary "-bin" keys want base64); anything else would fail every call.
  for (const auto& [name, value] : s.headers) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = !key.empty() && !key.ends_with("-bin") && !key.starts_with("grpc-");
    for (char c : key) {
      ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') ||
                  c == '_' || c == '-' || c == '.');
    }
    for (unsigned char c : value) ok = ok && c >= 0x20 && c < 0x7f;
    if (!ok) {
      return errors::Errorf("{}: the header {:?} cannot be sent as gRPC metadata", s.name, name);
    }
    metadata.emplace_back(std::move(key), value);
  }
  return ForwardTransport([channel, metadata, target](Signal signal, const std::string& body,
                                                     std::chrono::milliseconds timeout) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    const std::string method(ExportMethod(signal));  // outlives the call: it is awaited here
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    grpc::Status st = done.get_future().get();
    if (st.ok()) return SendResult{};
    return SendResult{errors::Errorf("export to {}: gRPC status {}: {}", target,
                                     static_cast<int>(st.error_code()), st.error_message()),
                      RetryableCode(st.error_code())};
  });
}

}  // namespace wispen::otelcol
