// OTLP/gRPC through the generic service, with a generic client.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "internal/otelcol/otelcol.h"
#include "internal/otelcol/otlp.h"
#include "lib/testutil/ports.h"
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

  // With `compression` the client compresses the message as it sends it;
  // the response's bytes go to `answer` when it is given.
  grpc::Status Call(const std::string& method, const std::string& body,
                    grpc_compression_algorithm compression = GRPC_COMPRESS_NONE,
                    std::string* answer = nullptr) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.set_compression_algorithm(compression);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    if (answer != nullptr) {
      answer->clear();
      std::vector<grpc::Slice> slices;
      if (response.Valid() && response.Dump(&slices).ok()) {
        for (const auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return st;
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

// A logs request of one record with an attribute of `bytes` bytes.
std::string BigAttributeLogs(size_t bytes) {
  std::string kv = Field(1, "blob") + Field(2, Field(1, std::string(bytes, 'a')));
  std::string resource = Field(1, Field(1, "service.name") + Field(2, Field(1, "claude-code")));
  return Field(1, Field(1, resource) + Field(2, Field(2, Field(6, kv))));
}

// The collector inflates a compressed message itself, within the message
// limit: what fits lands, what would inflate past the limit is refused as
// a message over it, and deflate, which it does not read, is refused by the
// transport.
TEST_F(OtelcolGRPC, CompressedMessagesAreInflatedWithinTheMessageLimit) {
  EXPECT_TRUE(Call(kLogsExport, GeminiLogs("g-gzip"), GRPC_COMPRESS_GZIP).ok());
  grpc::Status over = Call(kLogsExport, BigAttributeLogs(2 << 20), GRPC_COMPRESS_GZIP);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error_message(), "the inflated message is larger than the limit of 1048576 bytes");
  EXPECT_EQ(Call(kLogsExport, GeminiLogs("g-deflate"), GRPC_COMPRESS_DEFLATE).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(Call(kLogsExport, GeminiLogs("g-plain")).ok());
  EXPECT_EQ(Lines(), 2u);
}

// A record with a time past 2^63 ns is left out and named in the response's
// partial success; the records beside it land.
TEST_F(OtelcolGRPC, ARecordThatCannotBeKeptIsNamedInThePartialSuccess) {
  auto fixed64 = [](int n, uint64_t v) {
    std::string b = VarintBytes(static_cast<uint64_t>(n) << 3 | 1);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  auto record = [&](std::string_view session, uint64_t time) {
    return Field(2, fixed64(1, time) + Field(6, Field(1, "session.id") + Field(2, Field(1, session))) +
                        Field(12, "gemini_cli.user_prompt"));
  };
  std::string resource = Field(1, Field(1, "service.name") + Field(2, Field(1, "gemini-cli")));
  std::string answer;
  for (auto compression : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    const std::string tag = compression == GRPC_COMPRESS_NONE ? "plain" : "gzip";
    std::string body = Field(1, Field(1, resource) +
                                    Field(2, record("g-1-" + tag, 1767225600000000000ull) +
                                                 record("g-bad", 1ull << 63) +
                                                 record("g-3-" + tag, 1767225600000000000ull)));
    ASSERT_TRUE(Call(kLogsExport, body, compression, &answer).ok());
    Rejections want;
    want.Add("log record 2: the time 9223372036854775808 is out of range");
    EXPECT_EQ(answer, ExportResponseProto(want));
  }
  ASSERT_TRUE(Call(kLogsExport, GeminiLogs("g-4"), GRPC_COMPRESS_NONE, &answer).ok());
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Lines(), 5u);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
int64_t StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// The HTTP status of a POST of `body` to 127.0.0.1:port/v1/logs; -1 when
// the connection failed.
int PostProtobufLogs(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      fmt::format("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/x-protobuf\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  body.size()) +
      body;
  for (size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : -1;
}

// The built collector, configured with a 64 MiB memory limit, meets the
// hostile requests that used to take hundreds of megabytes: gRPC messages of
// 100 MB (over the message limit, which gRPC weighs only once a message is
// read whole) and many HTTP requests with a 6 MB attribute at once. It
// keeps serving, and what it holds at its peak above what it held idle
// stays within what it lets itself hold: the limit that decoding and the
// queue share, and beside it the quarter of the limit the HTTP transport
// may hold of bodies still being read (the gRPC calls end before the HTTP
// requests begin). Under load more of the requests overlap: on two busy
// cores the peak came to 66,472 KiB above idle, over the limit alone.
TEST(OtelcolMemory, HostileRequestsStayWithinTheMemoryLimit) {
  testutil::TempDirectory dir;
  const std::filesystem::path log = dir.path() / "runtime.jsonl";
  const std::filesystem::path config = dir.path() / "otelcol.yaml";
  const int grpc_port = testutil::FreeLoopbackPort();
  const int http_port = testutil::FreeLoopbackPort();
  const int health_port = testutil::FreeLoopbackPort();
  constexpr int64_t kLimitMiB = 64;
  testutil::WriteFileOrDie(config, fmt::format(R"(receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:{}
      http:
        endpoint: 127.0.0.1:{}
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: {}
  batch:
    timeout: 5s
    send_batch_size: 128
exporters:
  wispenjson:
    path: "{}"
extensions:
  health_check:
    endpoint: 127.0.0.1:{}
service:
  extensions: [health_check]
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [wispenjson]
)",
                                               grpc_port, http_port, kLimitMiB, log.string(),
                                               health_port));
  const std::string binary = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-otelcol";
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), nullptr);
    _exit(127);
  }
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_port),
                                     grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  grpc::ChannelArguments unlimited;
  unlimited.SetMaxSendMessageSize(-1);
  auto call = [&](const std::string& body) {
    auto ch = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", grpc_port),
                                        grpc::InsecureChannelCredentials(), unlimited);
    grpc::GenericStub stub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    // The body is sent from where it lies: the calls share one copy.
    grpc::Slice slice(body.data(), body.size(), grpc::Slice::STATIC_SLICE);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, kLogsExport, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  };
  ASSERT_TRUE(call(GeminiLogs("g-before")).ok());
  const int64_t idle_kib = StatusKiB(pid, "VmHWM");
  ASSERT_GT(idle_kib, 0);

  auto big_attribute = [](size_t bytes) {
    std::string kv = Field(1, "blob") + Field(2, Field(1, std::string(bytes, 'a')));
    std::string resource = Field(1, Field(1, "service.name") + Field(2, Field(1, "claude-code")));
    return Field(1, Field(1, resource) + Field(2, Field(2, Field(6, kv))));
  };
  {
    const std::string huge = big_attribute(100 << 20);
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return call(huge); }));
    }
    for (auto& c : calls) EXPECT_FALSE(c.get().ok());
  }
  {
    const std::string large = big_attribute(6 << 20);
    std::vector<std::future<int>> posts;
    for (int i = 0; i < 12; ++i) {
      posts.push_back(std::async(std::launch::async, PostProtobufLogs, http_port, large));
    }
    int taken = 0;
    for (auto& p : posts) {
      const int status = p.get();
      EXPECT_TRUE(status == 200 || status == 503) << status;
      taken += status == 200;
    }
    EXPECT_GT(taken, 0);
  }
  const int64_t peak_kib = StatusKiB(pid, "VmHWM");
  EXPECT_LE(peak_kib - idle_kib, (kLimitMiB + kLimitMiB / 4) * 1024)
      << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
  EXPECT_TRUE(call(GeminiLogs("g-after")).ok()) << "still serving";
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A 100 MB message compressed to a few hundred kilobytes passes the message
// limit on the wire: the built collector refuses it as it inflates it, with
// its peak a few megabytes above idle rather than the whole message (gRPC
// inflated it whole before, taking the collector past its memory limit).
TEST(OtelcolMemory, GzipBombIsRefusedAsItInflates) {
  testutil::TempDirectory dir;
  const std::filesystem::path log = dir.path() / "runtime.jsonl";
  const std::filesystem::path config = dir.path() / "otelcol.yaml";
  const int grpc_port = testutil::FreeLoopbackPort();
  const int health_port = testutil::FreeLoopbackPort();
  testutil::WriteFileOrDie(config, fmt::format(R"(receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:{}
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: 128
  batch:
    timeout: 5s
    send_batch_size: 128
exporters:
  wispenjson:
    path: "{}"
extensions:
  health_check:
    endpoint: 127.0.0.1:{}
service:
  extensions: [health_check]
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [wispenjson]
)",
                                               grpc_port, log.string(), health_port));
  const std::string binary = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-otelcol";
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), nullptr);
    _exit(127);
  }
  grpc::ChannelArguments unlimited;
  unlimited.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", grpc_port),
                                           grpc::InsecureChannelCredentials(), unlimited);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  auto call = [&](const std::string& body, grpc_compression_algorithm compression) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ctx.set_compression_algorithm(compression);
    grpc::Slice slice(body.data(), body.size(), grpc::Slice::STATIC_SLICE);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, kLogsExport, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  };
  ASSERT_TRUE(call(GeminiLogs("g-before"), GRPC_COMPRESS_GZIP).ok());
  const int64_t idle_kib = StatusKiB(pid, "VmHWM");
  ASSERT_GT(idle_kib, 0);
  {
    const std::string bomb = BigAttributeLogs(100 << 20);
    grpc::Status st = call(bomb, GRPC_COMPRESS_GZIP);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
  const int64_t peak_kib = StatusKiB(pid, "VmHWM");
  // The message limit (4 MiB) and what inflating and reading hold beside it.
  EXPECT_LE(peak_kib - idle_kib, 16 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib
                                            << " KiB";
  EXPECT_TRUE(call(GeminiLogs("g-after"), GRPC_COMPRESS_GZIP).ok()) << "still serving";
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t lines = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace wispen::otelcol
