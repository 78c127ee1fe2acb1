// OTLP/gRPC through the generic service, with a generic client.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "internal/otelcol/otelcol.h"
#include "lib/testutil/testutil.h"

namespace wispen::otelcol {
namespace {

std::string VarintBytes(uint64_t v) {
  std::string b;
  while (v >= 0x80) {
    b += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  b += static_cast<char>(v);
  return b;
}
std::string Field(int n, std::string_view v) {
  return VarintBytes(static_cast<uint64_t>(n) << 3 | 2) + VarintBytes(v.size()) + std::string(v);
}

// A logs request: one Gemini CLI api_response record for `session`.
std::string GeminiLogs(std::string_view session) {
  auto kv = [](std::string_view k, std::string_view v) {
    return Field(1, k) + Field(2, Field(1, v));
  };
  std::string record = Field(6, kv("event.name", "gemini_cli.api_response")) +
                       Field(6, kv("session.id", session)) +
                       Field(6, Field(1, "input_token_count") + Field(2, "\x18\x0c")) +
                       Field(12, "gemini_cli.api_response");
  std::string resource = Field(1, kv("service.name", "gemini-cli"));
  return Field(1, Field(1, resource) + Field(2, Field(2, record)));
}

class OtelcolGRPC : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "runtime.jsonl";
    Settings s;
    s.grpc_port = 0;
    s.grpc_max_recv_mib = 1;
    s.log_path = log_.string();
    s.batch_timeout = std::chrono::milliseconds(10);
    s.logs.defined = s.metrics.defined = s.traces.defined = true;
    auto c = Collector::Start(s, "test");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    collector_ = std::move(*c);
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", collector_->GRPCPort()),
                                   grpc::InsecureChannelCredentials());
  }

  grpc::Status Call(const std::string& method, const std::string& body) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  }

  size_t Lines() {
    EXPECT_TRUE(collector_->Shutdown());
    std::ifstream in(log_);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += !line.empty();
    return n;
  }

  std::filesystem::path log_;
  std::unique_ptr<Collector> collector_;
  std::shared_ptr<grpc::Channel> channel_;
};

constexpr char kLogsExport[] = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";

TEST_F(OtelcolGRPC, ExportsLandOnceAndBadCallsGetTheirStatus) {
  EXPECT_TRUE(Call(kLogsExport, GeminiLogs("g-1")).ok());
  std::string good = GeminiLogs("g-2");
  struct Case {
    const char* name;
    std::string method, body;
    grpc::StatusCode code;
  } cases[] = {
      {"truncated", kLogsExport, good.substr(0, good.size() - 4),
       grpc::StatusCode::INVALID_ARGUMENT},
      {"over the message limit", kLogsExport, std::string(2 << 20, 'x'),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"unknown method", "/opentelemetry.proto.collector.profiles.v1.ProfilesService/Export",
       good, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.body).error_code(), c.code) << c.name;
  }
  EXPECT_TRUE(Call(kLogsExport, GeminiLogs("g-3")).ok()) << "still serving";
  EXPECT_EQ(Lines(), 2u);
}

}  // namespace
}  // namespace wispen::otelcol
