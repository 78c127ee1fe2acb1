#include "internal/otelcol/forward.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/otelcol/otelcol.h"
#include "internal/otelcol/receivers.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "lib/testutil/tls/tls.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::otelcol {
namespace {

namespace fs = std::filesystem;

Record ForwardLog(std::string_view service, std::string_view session) {
  Record r;
  r.signal = Signal::kLogs;
  r.resource = {{"service.name", json::Value::String(std::string(service))}};
  r.scope_name = "scope";
  r.attributes = {{"event.name", json::Value::String("api_request")},
                  {"session.id", json::Value::String(std::string(session))},
                  {"input_tokens", json::Value::Int(12)},
                  {"cost_usd", json::Value::Double(0.25)}};
  r.name = "claude_code.api_request";
  r.time_unix_nano = 1767225600000000000ull;
  r.severity_number = 9;
  r.severity_text = "INFO";
  r.body = json::Value::String("hello");
  r.trace_id = "0102030405060708090a0b0c0d0e0f10";
  r.span_id = "0102030405060708";
  return r;
}

// Encoding and decoding again keeps every member the forward carries.
TEST(OtelcolForward, EncodedRequestsDecodeToTheSameRecords) {
  Record log = ForwardLog("claude-code", "s1");
  Record other_scope = log;
  other_scope.scope_name = "second";
  json::Value nested = json::Value::Object();
  nested.Set("list", json::Value::Array({json::Value::Bool(true), json::Value::Int(-4)}));
  other_scope.attributes.emplace_back("nested", nested);

  Record sum;
  sum.signal = Signal::kMetrics;
  sum.resource = log.resource;
  sum.name = "claude_code.token.usage";
  sum.unit = "tokens";
  sum.metric_kind = 7;
  sum.monotonic = true;
  sum.temporality = "delta";
  sum.start_unix_nano = 10;
  sum.time_unix_nano = 20;
  sum.value = json::Value::Double(7.5);
  sum.value_double = true;
  sum.attributes = {{"type", json::Value::String("input")}};
  Record sum2 = sum;
  sum2.attributes = {{"type", json::Value::String("output")}};
  sum2.value = json::Value::Int(3);
  sum2.value_double = false;
  Record gauge = sum;
  gauge.name = "g";
  gauge.metric_kind = 5;
  gauge.temporality = "";
  gauge.monotonic = false;
  Record histogram = sum;
  histogram.name = "h";
  histogram.metric_kind = 9;
  histogram.monotonic = false;
  histogram.value = json::Value::Object();
  histogram.value.Set("count", json::Value::Uint(4));
  histogram.value.Set("sum", json::Value::Double(2.5));
  histogram.value_double = false;

  Record span;
  span.signal = Signal::kTraces;
  span.resource = {{"service.name", json::Value::String("codex_cli_rs")}};
  span.name = "turn";
  span.trace_id = log.trace_id;
  span.span_id = "1112131415161718";
  span.parent_span_id = "0102030405060708";
  span.span_kind = 2;
  span.time_unix_nano = 100;
  span.end_unix_nano = 200;
  span.status_code = 2;
  span.status_message = "failed";

  struct Case {
    Signal signal;
    std::vector<Record> records;
  } cases[] = {
      {Signal::kLogs, {log, log, other_scope, ForwardLog("codex_cli_rs", "s2")}},
      {Signal::kMetrics, {sum, sum2, gauge, histogram}},
      {Signal::kTraces, {span}},
  };
  for (const auto& c : cases) {
    auto got = DecodeProtobuf(c.signal, EncodeRequest(c.signal, c.records));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), c.records.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const Record& want = c.records[i];
      const Record& r = (*got)[i];
      SCOPED_TRACE(fmt::format("record {} of signal {}", i, static_cast<int>(c.signal)));
      EXPECT_EQ(r.resource, want.resource);
      EXPECT_EQ(r.scope_name, want.scope_name);
      EXPECT_EQ(r.attributes, want.attributes);
      EXPECT_EQ(r.name, want.name);
      EXPECT_EQ(r.time_unix_nano, want.time_unix_nano);
      EXPECT_EQ(r.trace_id, want.trace_id);
      EXPECT_EQ(r.span_id, want.span_id);
      EXPECT_EQ(r.parent_span_id, want.parent_span_id);
      EXPECT_EQ(r.severity_number, want.severity_number);
      EXPECT_EQ(r.severity_text, want.severity_text);
      EXPECT_EQ(r.body, want.body);
      EXPECT_EQ(r.unit, want.unit);
      EXPECT_EQ(r.metric_kind, want.metric_kind);
      EXPECT_EQ(r.monotonic, want.monotonic);
      EXPECT_EQ(r.temporality, want.temporality);
      EXPECT_EQ(r.start_unix_nano, want.start_unix_nano);
      EXPECT_EQ(r.value, want.value);
      EXPECT_EQ(r.value_double, want.value_double);
      EXPECT_EQ(r.span_kind, want.span_kind);
      EXPECT_EQ(r.end_unix_nano, want.end_unix_nano);
      EXPECT_EQ(r.status_code, want.status_code);
      EXPECT_EQ(r.status_message, want.status_message);
    }
  }
}

// The JSON form gives the forward the same members: metric kind, monotonic
// flag, start time, number type, severity number and span kind (as numbers
// or as their enum names).
TEST(OtelcolForward, JSONRequestsCarryWhatTheForwardSendsAgain) {
  auto metrics = DecodeJSON(Signal::kMetrics, R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
    {"name":"s","sum":{"aggregationTemporality":1,"isMonotonic":true,"dataPoints":[
      {"startTimeUnixNano":"5","timeUnixNano":"6","asDouble":1.5}]}},
    {"name":"g","gauge":{"dataPoints":[{"asInt":"3"}]}},
    {"name":"h","exponentialHistogram":{"dataPoints":[{"count":"2","sum":4}]}}]}]}]})");
  ASSERT_TRUE(metrics.has_value()) << metrics.error().Message();
  ASSERT_EQ(metrics->size(), 3u);
  EXPECT_EQ((*metrics)[0].metric_kind, 7);
  EXPECT_TRUE((*metrics)[0].monotonic);
  EXPECT_EQ((*metrics)[0].start_unix_nano, 5u);
  EXPECT_TRUE((*metrics)[0].value_double);
  EXPECT_EQ((*metrics)[1].metric_kind, 5);
  EXPECT_FALSE((*metrics)[1].value_double);
  EXPECT_EQ((*metrics)[2].metric_kind, 10);
  auto logs = DecodeJSON(Signal::kLogs, R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[
    {"severityNumber":"SEVERITY_NUMBER_WARN"},{"severityNumber":17}]}]}]})");
  ASSERT_TRUE(logs.has_value()) << logs.error().Message();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].severity_number, 13);
  EXPECT_EQ((*logs)[1].severity_number, 17);
  auto spans = DecodeJSON(Signal::kTraces, R"({"resourceSpans":[{"scopeSpans":[{"spans":[
    {"name":"a","kind":"SPAN_KIND_CLIENT"},{"name":"b","kind":2}]}]}]})");
  ASSERT_TRUE(spans.has_value()) << spans.error().Message();
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].span_kind, 3);
  EXPECT_EQ((*spans)[1].span_kind, 2);
}

TEST(OtelcolForward, PipelineKeepsListedRuntimesAndRedactsWhatLeaves) {
  const std::string secret = "sk-ant-api03-" + std::string(80, 'A') + "AA";
  ForwardPrep prep;
  prep.filter = true;
  prep.harnesses = {"claude_code", "codex_cli", "codex_desktop"};
  prep.claude_api_body = true;
  prep.privacy = true;

  // Another source (the browser extension, an unnamed one) stays local.
  for (const char* service : {"wispen-browser-extension", "gemini-cli", ""}) {
    Record r = ForwardLog(service, "s");
    EXPECT_FALSE(PrepareForward(r, prep)) << service;
  }
  Record codex = ForwardLog("codex_cli_rs", "s");
  EXPECT_TRUE(PrepareForward(codex, prep));

  Record claude = ForwardLog("claude-code", "s");
  claude.attributes.emplace_back("prompt", json::Value::String("use key " + secret));
  claude.attributes.emplace_back("request_body", json::Value::String("{\"x\":1}"));
  ASSERT_TRUE(PrepareForward(claude, prep));
  const json::Value* prompt = claude.Find("prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->text().find(secret), std::string::npos) << prompt->text();
  EXPECT_NE(prompt->text().find("[REDACTED]"), std::string::npos) << prompt->text();
  EXPECT_EQ(claude.Find("request_body"), nullptr);
  ASSERT_NE(claude.Find("request_body_bytes"), nullptr);
  EXPECT_EQ(claude.Find("request_body_bytes")->AsInt64(), 7);

  // Metadata only: contents go, structure and usage stay.
  prep.metadata_only = true;
  Record stripped = ForwardLog("claude-code", "s");
  stripped.attributes.emplace_back("prompt", json::Value::String("my question"));
  ASSERT_TRUE(PrepareForward(stripped, prep));
  EXPECT_EQ(stripped.Find("prompt"), nullptr);
  EXPECT_TRUE(stripped.body.is_null());
  ASSERT_NE(stripped.Find("input_tokens"), nullptr);

  // Without the filter every runtime is forwarded; secrets are redacted
  // even without the privacy processor.
  ForwardPrep open;
  Record gemini = ForwardLog("gemini-cli", "s");
  gemini.body = json::Value::String("token " + secret);
  EXPECT_TRUE(PrepareForward(gemini, open));
  EXPECT_EQ(gemini.body.text().find(secret), std::string::npos) << gemini.body.text();
}

// A loopback OTLP receiver for both protocols that keeps what it is sent.
class ForwardPeer {
 public:
  ~ForwardPeer() { Stop(); }

  void StartGRPC(std::optional<GRPCReceiver::TLS> tls = std::nullopt) {
    auto g = GRPCReceiver::Start(
        0, 4 << 20,
        [this](Signal s, std::string_view body, std::string_view) {
          Keep(s, body, "");
          return ExportAnswer{};
        },
        std::move(tls));
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    grpc_ = std::move(*g);
    endpoint_ = fmt::format("127.0.0.1:{}", grpc_->Port());
  }

  // With a certificate and key (PEM files) the peer speaks HTTPS.
  void StartHTTP(const fs::path& cert = {}, const fs::path& key = {}) {
    if (cert.empty()) {
      http_ = std::make_unique<httplib::Server>();
    } else {
      http_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    ASSERT_TRUE(http_->is_valid());
    http_->Post(R"(/base/v1/(logs|metrics|traces))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 Signal s = req.matches[1] == "logs"      ? Signal::kLogs
                            : req.matches[1] == "metrics" ? Signal::kMetrics
                                                          : Signal::kTraces;
                 if (req.get_header_value("Content-Type") != "application/x-protobuf") {
                   res.status = 415;
                   return;
                 }
                 Keep(s, req.body, req.get_header_value("X-Api-Key"));
                 res.set_content("", "application/x-protobuf");
               });
    int port = http_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    endpoint_ = fmt::format("{}://127.0.0.1:{}/base/", cert.empty() ? "http" : "https", port);
  }

  void Stop() {
    if (grpc_) grpc_->Shutdown();
    if (serving_.joinable()) {
      http_->stop();
      serving_.join();
    }
  }

  std::vector<Record> Received(Signal s) {
    std::lock_guard lock(mu_);
    return records_[static_cast<int>(s)];
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void Keep(Signal s, std::string_view body, std::string key) {
    auto got = DecodeProtobuf(s, body);
    std::lock_guard lock(mu_);
    ++requests_;
    keys_.push_back(std::move(key));
    if (!got) return;
    for (auto& r : *got) records_[static_cast<int>(s)].push_back(std::move(r));
  }

  std::mutex mu_;
  std::vector<Record> records_[3];
  std::vector<std::string> keys_;
  int requests_ = 0;
  std::unique_ptr<GRPCReceiver> grpc_;
  std::unique_ptr<httplib::Server> http_;
  std::thread serving_;
  std::string endpoint_;
};

ForwardSettings PeerSettings(bool grpc, const std::string& endpoint) {
  ForwardSettings s;
  s.grpc = grpc;
  s.name = grpc ? "otlp/forward" : "otlphttp/forward";
  s.endpoint = endpoint;
  s.insecure = true;
  s.headers = {{"X-Api-Key", "forward-secret-value"}};
  s.timeout = std::chrono::seconds(5);
  return s;
}

// Both protocols deliver every record once, batched, with the headers.
TEST(OtelcolForward, DeliversEachRecordOnceOverBothProtocols) {
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    ForwardPeer peer;
    if (grpc) {
      peer.StartGRPC();
    } else {
      peer.StartHTTP();
    }
    ForwardSettings s = PeerSettings(grpc, peer.Endpoint());
    auto transport = grpc ? GRPCTransport(s) : HTTPTransport(s);
    ASSERT_TRUE(transport.has_value()) << transport.error().Message();
    std::vector<std::string> reports;
    std::mutex mu;
    auto f = Forwarder::Start(s, std::move(*transport), std::chrono::milliseconds(10), 3,
                              1 << 20, [&](const std::string& line) {
                                std::lock_guard lock(mu);
                                reports.push_back(line);
                              });
    for (int i = 0; i < 5; ++i) {
      f->Add(Signal::kLogs, {ForwardLog("claude-code", fmt::format("s{}", i))});
    }
    Record point;
    point.signal = Signal::kMetrics;
    point.name = "claude_code.cost.usage";
    point.metric_kind = 7;
    point.value = json::Value::Double(0.5);
    point.value_double = true;
    f->Add(Signal::kMetrics, {point});
    f->Shutdown();
    peer.Stop();
    auto logs = peer.Received(Signal::kLogs);
    std::map<std::string, int> sessions;
    for (const auto& r : logs) ++sessions[r.Find("session.id")->text()];
    EXPECT_EQ(sessions, (std::map<std::string, int>{{"s0", 1}, {"s1", 1}, {"s2", 1}, {"s3", 1},
                                                    {"s4", 1}}));
    ASSERT_EQ(peer.Received(Signal::kMetrics).size(), 1u);
    EXPECT_EQ(peer.Received(Signal::kMetrics)[0].name, "claude_code.cost.usage");
    EXPECT_LE(peer.Requests(), 4);  // five logs in batches of three, one metric
    if (!grpc) {
      for (const auto& k : peer.Keys()) EXPECT_EQ(k, "forward-secret-value");
    }
    std::lock_guard lock(mu);
    EXPECT_TRUE(reports.empty()) << reports.front();
  }
}

// A peer that is down costs nothing but the forward: the sender reports the
// failure (never the header value) and gives the records up at shutdown.
TEST(OtelcolForward, DownPeerIsReportedWithoutTheHeaderValue) {
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    int port = testutil::FreeLoopbackPort();
    ForwardSettings s = PeerSettings(
        grpc, grpc ? fmt::format("127.0.0.1:{}", port) : fmt::format("http://127.0.0.1:{}", port));
    auto transport = grpc ? GRPCTransport(s) : HTTPTransport(s);
    ASSERT_TRUE(transport.has_value()) << transport.error().Message();
    std::vector<std::string> reports;
    std::mutex mu;
    std::condition_variable reported;
    auto f = Forwarder::Start(s, std::move(*transport), std::chrono::milliseconds(1), 100,
                              1 << 20, [&](const std::string& line) {
                                std::lock_guard lock(mu);
                                reports.push_back(line);
                                reported.notify_all();
                              });
    f->Add(Signal::kLogs, {ForwardLog("claude-code", "s")});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(20), [&] { return !reports.empty(); }));
    }
    f->Shutdown();
    std::lock_guard lock(mu);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(reports[0].starts_with(s.name + ": export failed, trying again: ")) << reports[0];
    EXPECT_TRUE(reports.back().starts_with(s.name + ": dropped 1 log record(s): ")) << reports.back();
    for (const auto& r : reports) EXPECT_EQ(r.find("forward-secret-value"), std::string::npos) << r;
  }
}

// TLS is on unless the configuration turns it off: a plaintext peer is not
// reached, and a CA file that cannot be read stops the exporter's start.
TEST(OtelcolForward, TLSStaysOnUnlessTurnedOff) {
  ForwardPeer peer;
  peer.StartGRPC();
  ForwardSettings s = PeerSettings(true, peer.Endpoint());
  s.insecure = false;
  auto transport = GRPCTransport(s);
  ASSERT_TRUE(transport.has_value()) << transport.error().Message();
  SendResult sent = (*transport)(Signal::kLogs, EncodeRequest(Signal::kLogs, {}),
                                 std::chrono::seconds(5));
  EXPECT_FALSE(sent.status);
  EXPECT_EQ(peer.Requests(), 0);

  s.ca_file = "/nonexistent/ca.pem";
  auto refused = GRPCTransport(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("otlp/forward: read the CA file"))
      << refused.error().Message();

  ForwardSettings meta = PeerSettings(true, peer.Endpoint());
  meta.headers = {{"x-token-bin", "v"}};
  auto binary = GRPCTransport(meta);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().Message(),
            "otlp/forward: the header \"x-token-bin\" cannot be sent as gRPC metadata");

  ForwardSettings h = PeerSettings(false, "ftp://127.0.0.1:1/");
  auto bad = HTTPTransport(h);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "otlphttp/forward: the endpoint is not an http or https address");
}

// Over TLS the peer's certificate is verified, by both protocols: the CA
// file makes a private peer trusted, another CA file or none refuses it
// (nothing is sent), and only skipping verification reaches it without one.
TEST(OtelcolForward, TLSVerifiesThePeerAgainstTheCAFile) {
  testutil::TempDirectory dir;
  const fs::path cert = dir.path() / "peer.pem", key = dir.path() / "peer-key.pem";
  const fs::path other = dir.path() / "other.pem";
  testutil::WriteSelfSignedCert(cert, key);
  testutil::WriteSelfSignedCert(other, dir.path() / "other-key.pem");
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    ForwardPeer peer;
    if (grpc) {
      peer.StartGRPC(GRPCReceiver::TLS{testutil::ReadFileOrDie(cert), testutil::ReadFileOrDie(key)});
    } else {
      peer.StartHTTP(cert, key);
    }
    struct Case {
      std::string ca_file;
      bool skip_verify;
      bool sent;
    } cases[] = {{cert.string(), false, true}, {"", false, false}, {other.string(), false, false},
                 {"", true, true}};
    int want = 0;
    for (const auto& c : cases) {
      ForwardSettings s =
          PeerSettings(grpc, grpc ? "https://" + peer.Endpoint() : peer.Endpoint());
      s.insecure = false;
      s.ca_file = c.ca_file;
      s.insecure_skip_verify = c.skip_verify;
      auto transport = grpc ? GRPCTransport(s) : HTTPTransport(s);
      ASSERT_TRUE(transport.has_value()) << transport.error().Message();
      SendResult r = (*transport)(Signal::kLogs,
                                  EncodeRequest(Signal::kLogs, {ForwardLog("claude-code", "t")}),
                                  std::chrono::seconds(5));
      EXPECT_EQ(static_cast<bool>(r.status), c.sent)
          << c.ca_file << " " << c.skip_verify << " "
          << (r.status ? "" : r.status.error().Message());
      if (c.sent) ++want;
      EXPECT_EQ(peer.Requests(), want) << c.ca_file << " " << c.skip_verify;
    }
  }
}

// The running collector: records the forward filter lets through reach the
// peer once and the local log as well; a peer that is down holds nothing up.
class OtelcolForwardServe : public testutil::TempHomeTest {
 protected:
  std::string Config(bool grpc, const std::string& endpoint) {
    return fmt::format(R"(receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:0
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: 128
  batch:
    timeout: 20ms
    send_batch_size: 128
  claude_api_body:
  wispen_privacy: {{}}
  wispen_forward_filter:
    harnesses: ["claude_code", "codex_cli", "codex_desktop"]
exporters:
  wispenjson:
    path: "{}"
    max_event_bytes: 65536
    rotate_bytes: 10485760
    redact_secrets: true
  {}/forward:
    endpoint: "{}"
    headers:
      "X-Api-Key": "forward-secret-value"
    timeout: 10s
    sending_queue:
      enabled: true
      num_consumers: 2
      queue_size: 20
    retry_on_failure:
      enabled: true
      max_elapsed_time: 120s
    tls:
      insecure: true
service:
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, claude_api_body, batch]
      exporters: [wispenjson]
    logs/forward:
      receivers: [otlp]
      processors: [memory_limiter, wispen_forward_filter, claude_api_body, wispen_privacy, batch]
      exporters: [{}/forward]
)",
                       (TempDir() / "runtime.jsonl").string(), grpc ? "otlp" : "otlphttp",
                       endpoint, grpc ? "otlp" : "otlphttp");
  }

  std::string JSONLogs(std::string_view service, std::string_view session) {
    return fmt::format(
        R"({{"resourceLogs":[{{"resource":{{"attributes":[{{"key":"service.name","value":
        {{"stringValue":"{}"}}}}]}},"scopeLogs":[{{"logRecords":[{{"timeUnixNano":
        "1767225600000000000","eventName":"api_request","attributes":[{{"key":"session.id",
        "value":{{"stringValue":"{}"}}}},{{"key":"input_tokens","value":{{"intValue":5}}}}]}}]}}]}}]}})",
        service, session);
  }

  std::vector<std::string> LoggedSessions() {
    std::vector<std::string> out;
    std::ifstream in(TempDir() / "runtime.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto e = morvellanobserve::UnmarshalEvent(line);
      if (e && e->session) out.push_back(e->session->id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OtelcolForwardServe, FilteredRecordsReachThePeerOnceAndTheLogAlways) {
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    fs::remove(TempDir() / "runtime.jsonl");
    ForwardPeer peer;
    if (grpc) {
      peer.StartGRPC();
    } else {
      peer.StartHTTP();
    }
    auto settings = ParseSettings(Config(grpc, peer.Endpoint()));
    ASSERT_TRUE(settings.has_value()) << settings.error().Message();
    auto c = Collector::Start(*settings, "test");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    httplib::Client client("127.0.0.1", (*c)->HTTPPort());
    for (auto [service, session] : {std::pair{"claude-code", "c1"}, {"codex_cli_rs", "x1"},
                                    {"wispen-browser-extension", "b1"}}) {
      auto r = client.Post("/v1/logs", JSONLogs(service, session), "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_TRUE((*c)->Shutdown());
    peer.Stop();
    EXPECT_EQ(LoggedSessions(), (std::vector<std::string>{"b1", "c1", "x1"}));
    std::vector<std::string> forwarded;
    for (const auto& r : peer.Received(Signal::kLogs)) {
      forwarded.push_back(r.Find("session.id")->text());
    }
    std::sort(forwarded.begin(), forwarded.end());
    EXPECT_EQ(forwarded, (std::vector<std::string>{"c1", "x1"}));
  }
}

TEST_F(OtelcolForwardServe, DownPeerDoesNotStopTheLocalLog) {
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    fs::remove(TempDir() / "runtime.jsonl");
    int port = testutil::FreeLoopbackPort();
    auto settings = ParseSettings(Config(grpc, grpc ? fmt::format("127.0.0.1:{}", port)
                                                    : fmt::format("http://127.0.0.1:{}", port)));
    ASSERT_TRUE(settings.has_value()) << settings.error().Message();
    auto c = Collector::Start(*settings, "test");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    httplib::Client client("127.0.0.1", (*c)->HTTPPort());
    for (int i = 0; i < 3; ++i) {
      auto r = client.Post("/v1/logs", JSONLogs("claude-code", fmt::format("d{}", i)),
                           "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    // The log is written while the forward keeps failing.
    for (int i = 0; i < 500 && LoggedSessions().size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(LoggedSessions(), (std::vector<std::string>{"d0", "d1", "d2"}));
    EXPECT_TRUE((*c)->Shutdown());
  }
}

}  // namespace
}  // namespace wispen::otelcol
