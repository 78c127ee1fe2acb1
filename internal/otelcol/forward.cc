// The forward exporters: the forward pipeline's processors on the records,
// their encoding as OTLP export requests, the HTTP transport and the queue
// with its senders. The field numbers are those of the opentelemetry.proto
// messages, as the decoder reads them.
#include "internal/otelcol/forward.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otelcol.h"
#include "lib/http/http.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::otelcol {

namespace {

namespace mo = morvellanobserve;

// A protobuf message being written.
class FwdProto {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void Bytes(int field, std::string_view v) {
    Tag(field, 2);
    Varint(v.size());
    out_ += v;
  }
  // A string field; proto3 leaves an empty one out.
  void Text(int field, std::string_view v) {
    if (!v.empty()) Bytes(field, v);
  }
  void UInt(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A fixed64 field; `always` writes a zero too (a value inside a oneof).
  void Fixed(int field, uint64_t v, bool always = false) {
    if (v == 0 && !always) return;
    Tag(field, 1);
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void Double(int field, double d) { Fixed(field, std::bit_cast<uint64_t>(d), true); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Hex ids back to their bytes; anything that is not hex gives nothing.
std::string FwdUnhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return "";
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string FwdKeyValue(std::string_view key, const json::Value& value);

// common.v1.AnyValue.
std::string FwdAnyValue(const json::Value& v) {
  FwdProto p;
  switch (v.kind()) {
    case json::Kind::kNull:
      break;
    case json::Kind::kString:
      p.Bytes(1, v.text());
      break;
    case json::Kind::kBool:
      p.Tag(2, 0);
      p.Varint(v.AsBool() ? 1 : 0);
      break;
    case json::Kind::kNumber:
      if (auto n = v.AsInt64()) {
        p.Tag(3, 0);
        p.Varint(static_cast<uint64_t>(*n));
      } else {
        p.Double(4, v.AsDouble().value_or(0));
      }
      break;
    case json::Kind::kArray: {
      FwdProto list;
      for (const auto& item : v.items()) list.Bytes(1, FwdAnyValue(item));
      p.Bytes(5, list.str());
      break;
    }
    case json::Kind::kObject: {
      FwdProto list;
      for (const auto& m : v.members()) list.Bytes(1, FwdKeyValue(m.key, m.value));
      p.Bytes(6, list.str());
      break;
    }
  }
  return p.str();
}

std::string FwdKeyValue(std::string_view key, const json::Value& value) {
  FwdProto kv;
  kv.Bytes(1, key);
  kv.Bytes(2, FwdAnyValue(value));
  return kv.str();
}

void FwdAttributes(FwdProto& p, int field, const Attributes& attributes) {
  for (const auto& [k, v] : attributes) p.Bytes(field, FwdKeyValue(k, v));
}

std::string FwdLogRecord(const Record& r) {
  FwdProto p;
  p.Fixed(1, r.time_unix_nano);
  p.UInt(2, static_cast<uint64_t>(r.severity_number));
  p.Text(3, r.severity_text);
  if (!r.body.is_null()) p.Bytes(5, FwdAnyValue(r.body));
  FwdAttributes(p, 6, r.attributes);
  p.Text(9, FwdUnhex(r.trace_id));
  p.Text(10, FwdUnhex(r.span_id));
  p.Fixed(11, r.time_unix_nano);
  p.Text(12, r.name);
  return p.str();
}

std::string FwdSpan(const Record& r) {
  FwdProto p;
  p.Text(1, FwdUnhex(r.trace_id));
  p.Text(2, FwdUnhex(r.span_id));
  p.Text(4, FwdUnhex(r.parent_span_id));
  p.Text(5, r.name);
  p.UInt(6, static_cast<uint64_t>(r.span_kind));
  p.Fixed(7, r.time_unix_nano);
  p.Fixed(8, r.end_unix_nano);
  FwdAttributes(p, 9, r.attributes);
  if (r.status_code != 0 || !r.status_message.empty()) {
    FwdProto status;
    status.Text(2, r.status_message);
    status.UInt(3, static_cast<uint64_t>(r.status_code));
    p.Bytes(15, status.str());
  }
  return p.str();
}

// One data point of a metric (the attributes' field differs by kind).
std::string FwdDataPoint(const Record& r) {
  FwdProto p;
  const bool histogram = r.metric_kind == 9 || r.metric_kind == 10;
  FwdAttributes(p, r.metric_kind == 10 ? 1 : histogram ? 9 : 7, r.attributes);
  p.Fixed(2, r.start_unix_nano);
  p.Fixed(3, r.time_unix_nano);
  if (histogram) {
    const json::Value* count = r.value.Find("count");
    p.Fixed(4, count != nullptr ? count->AsUint64().value_or(0) : 0);
    if (const json::Value* sum = r.value.Find("sum")) p.Double(5, sum->AsDouble().value_or(0));
  } else if (r.value.is_number()) {
    if (auto n = r.value.AsInt64(); n && !r.value_double) {
      p.Fixed(6, static_cast<uint64_t>(*n), true);
    } else {
      p.Double(4, r.value.AsDouble().value_or(0));
    }
  }
  return p.str();
}

bool SameMetric(const Record& a, const Record& b) {
  return a.name == b.name && a.unit == b.unit && a.metric_kind == b.metric_kind &&
         a.temporality == b.temporality && a.monotonic == b.monotonic;
}

std::string FwdMetric(const std::vector<const Record*>& points) {
  const Record& m = *points.front();
  FwdProto data;
  for (const Record* r : points) data.Bytes(1, FwdDataPoint(*r));
  if (m.metric_kind != 5) {
    data.UInt(2, m.temporality == "cumulative" ? 2 : m.temporality == "delta" ? 1 : 0);
  }
  if (m.metric_kind == 7 && m.monotonic) {
    data.Tag(3, 0);
    data.Varint(1);
  }
  FwdProto p;
  p.Text(1, m.name);
  p.Text(3, m.unit);
  p.Bytes(m.metric_kind == 0 ? 5 : m.metric_kind, data.str());
  return p.str();
}

// The records of one scope, encoded as its item list.
std::string FwdScopeItems(Signal signal, const std::vector<const Record*>& records) {
  FwdProto items;
  if (signal != Signal::kMetrics) {
    for (const Record* r : records) {
      items.Bytes(2, signal == Signal::kLogs ? FwdLogRecord(*r) : FwdSpan(*r));
    }
    return items.str();
  }
  size_t i = 0;
  while (i < records.size()) {
    std::vector<const Record*> points{records[i]};
    size_t j = i + 1;
    while (j < records.size() && SameMetric(*records[i], *records[j])) points.push_back(records[j++]);
    items.Bytes(2, FwdMetric(points));
    i = j;
  }
  return items.str();
}

void FwdRedact(json::Value& v) {
  if (v.is_string()) {
    std::string clean = mo::redactString(v.text());
    if (clean != v.text()) v = json::Value::String(std::move(clean));
    return;
  }
  if (v.is_array()) {
    for (auto& item : v.mutable_items()) FwdRedact(item);
  } else if (v.is_object()) {
    for (auto& m : v.mutable_members()) FwdRedact(m.value);
  }
}

const char* FwdSignalName(Signal s) {
  return s == Signal::kLogs ? "log" : s == Signal::kMetrics ? "metric" : "span";
}

// Header values never appear in what is reported, whatever the peer echoes.
std::string FwdScrub(std::string text, const ForwardSettings& s) {
  for (const auto& [name, value] : s.headers) {
    if (value.size() < 4) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "[REDACTED]");
    }
  }
  return mo::redactString(text);
}

// The runtime of `harness` sends raw API bodies in its logs.
bool hasApiBodies(std::string_view harness) {
  const auto runtime = RuntimeOfHarness(harness);
  return runtime && runtimes::catalog::Describe(*runtime).otlp_api_bodies;
}

}  // namespace

bool PrepareForward(Record& r, const ForwardPrep& prep) {
  if (prep.filter) {
    const std::string harness = HarnessOf(r);
    if (std::find(prep.harnesses.begin(), prep.harnesses.end(), harness) ==
        prep.harnesses.end()) {
      return false;
    }
  }
  if (prep.claude_api_body && !prep.capture_model_context && r.signal == Signal::kLogs &&
      hasApiBodies(HarnessOf(r))) {
    Attributes kept;
    for (auto& [k, v] : r.attributes) {
      if (k == "body" || k == "request_body" || k == "response_body") {
        if (v.is_string()) {
          kept.emplace_back(k + "_bytes", json::Value::Int(static_cast<int64_t>(v.text().size())));
        }
        continue;
      }
      kept.emplace_back(std::move(k), std::move(v));
    }
    r.attributes = std::move(kept);
    if (r.body.is_string() && r.name.find("body") != std::string::npos) r.body = json::Value();
  }
  if (prep.privacy && prep.metadata_only) {
    std::erase_if(r.attributes, [](const auto& kv) { return ContentKey(kv.first); });
    if (r.signal == Signal::kLogs) r.body = json::Value();
  }
  // Nothing leaves the machine with a secret in it, whichever processors the
  // pipeline names.
  for (auto& [k, v] : r.attributes) FwdRedact(v);
  for (auto& [k, v] : r.resource) FwdRedact(v);
  FwdRedact(r.body);
  r.status_message = mo::redactString(r.status_message);
  return true;
}

std::string EncodeRequest(Signal signal, const std::vector<Record>& records) {
  FwdProto request;
  size_t i = 0;
  while (i < records.size()) {
    const Attributes& resource = records[i].resource;
    FwdProto block;
    {
      FwdProto res;
      FwdAttributes(res, 1, resource);
      block.Bytes(1, res.str());
    }
    while (i < records.size() && records[i].resource == resource) {
      const std::string& scope = records[i].scope_name;
      std::vector<const Record*> in_scope;
      while (i < records.size() && records[i].resource == resource &&
             records[i].scope_name == scope) {
        in_scope.push_back(&records[i++]);
      }
      FwdProto scope_block;
      FwdProto scope_msg;
      scope_msg.Text(1, scope);
      scope_block.Bytes(1, scope_msg.str());
      std::string items = FwdScopeItems(signal, in_scope);
      block.Bytes(2, scope_block.str() + items);
    }
    request.Bytes(1, block.str());
  }
  return request.str();
}

Result<ForwardTransport> HTTPTransport(const ForwardSettings& s) {
  std::string base = s.endpoint;
  if (base.find("://") == std::string::npos) base = "https://" + base;
  while (base.ends_with("/")) base.pop_back();
  auto url = http::ParseUrl(base);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return errors::Errorf("{}: the endpoint is not an http or https address", s.name);
  }
  std::string masked = url->Masked();
  return ForwardTransport([s, base, masked](Signal signal, const std::string& body,
                                            std::chrono::milliseconds timeout) -> SendResult {
    const char* path = signal == Signal::kLogs      ? "/v1/logs"
                       : signal == Signal::kMetrics ? "/v1/metrics"
                                                    : "/v1/traces";
    auto url = http::ParseUrl(base + path);
    if (!url) return {errors::Errorf("the endpoint {} does not parse", masked), false};
    http::Request r;
    r.url = *url;
    r.headers = s.headers;
    r.user_agent = std::string(kProgram);
    r.timeout = timeout;
    r.follow_redirects = false;
    r.body = body;
    r.content_type = "application/x-protobuf";
    r.error_body_limit = 4096;
    r.ca_file = s.ca_file;
    r.insecure_skip_verify = s.insecure_skip_verify;
    auto answer = http::Post(r);
    if (!answer) return {errors::Errorf("send to {}: {}", masked, answer.error().Message()), true};
    const int status = answer->status;
    if (status >= 200 && status <= 299) return {};
    const bool again = status == 429 || status == 502 || status == 503 || status == 504;
    return {errors::Errorf("{} refused the export: HTTP {}", masked, status), again};
  });
}

// The queue and its threads. ------------------------------------------------

struct Forwarder::Impl {
  using Clock = std::chrono::steady_clock;
  struct Request {
    Signal signal;
    std::string body;
    size_t records = 0;
  };

  ForwardSettings settings;
  ForwardTransport transport;
  ForwardReport report;
  std::chrono::milliseconds batch_timeout{200};
  size_t send_batch_size = 8192;
  int64_t max_bytes = 0;

  std::mutex mu;
  std::condition_variable wake;       // the batcher and the senders
  std::vector<Record> pending[3];     // per signal, not yet encoded
  Clock::time_point oldest[3]{};
  std::deque<Request> queue;
  int64_t queued_bytes = 0;
  bool stopping = false;
  Clock::time_point drain_deadline{};
  bool failing = false;  // the last send failed: the next failure is not reported again
  std::vector<std::thread> threads;

  void Report(const std::string& line) {
    std::string clean = FwdScrub(line, settings);
    if (report) {
      report(clean);
    } else {
      fmt::print(stderr, "{}: {}\n", kProgram, clean);
    }
  }

  // Encodes the pending records of `s` into the queue (under the lock).
  void FlushLocked(int s, std::vector<std::string>& notes) {
    if (pending[s].empty()) return;
    std::vector<Record> records;
    records.swap(pending[s]);
    Request r{static_cast<Signal>(s), EncodeRequest(static_cast<Signal>(s), records),
              records.size()};
    const int64_t size = static_cast<int64_t>(r.body.size());
    if (static_cast<int64_t>(queue.size()) >= settings.queue_size ||
        (queued_bytes + size > max_bytes && !queue.empty())) {
      notes.push_back(fmt::format("{}: the sending queue is full: dropped {} {} record(s)",
                                  settings.name, r.records, FwdSignalName(r.signal)));
      return;
    }
    queued_bytes += size;
    queue.push_back(std::move(r));
    wake.notify_all();
  }

  void Add(Signal signal, std::vector<Record> records) {
    if (records.empty()) return;
    std::vector<std::string> notes;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      const int s = static_cast<int>(signal);
      if (pending[s].empty()) oldest[s] = Clock::now();
      for (auto& r : records) {
        pending[s].push_back(std::move(r));
        if (pending[s].size() >= send_batch_size) FlushLocked(s, notes);
      }
      wake.notify_all();
    }
    for (const auto& n : notes) Report(n);
  }

  // Flushes batches whose time has come.
  void BatchLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      Clock::time_point next = Clock::time_point::max();
      std::vector<std::string> notes;
      for (int s = 0; s < 3; ++s) {
        if (pending[s].empty()) continue;
        auto due = oldest[s] + batch_timeout;
        if (Clock::now() >= due) {
          FlushLocked(s, notes);
        } else {
          next = std::min(next, due);
        }
      }
      if (!notes.empty()) {
        lock.unlock();
        for (const auto& n : notes) Report(n);
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, next);
      }
    }
  }

  void SendLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) return;
        wake.wait(lock);
        continue;
      }
      Request r = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= static_cast<int64_t>(r.body.size());
      lock.unlock();
      Send(r);
      lock.lock();
    }
  }

  // One request, tried until it passes, fails for good or its time is up.
  void Send(const Request& r) {
    const auto start = Clock::now();
    std::chrono::milliseconds pause(1000);
    for (;;) {
      std::chrono::milliseconds timeout = settings.timeout;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline -
                                                                            Clock::now());
          if (left.count() <= 0) {
            Drop(r, "the collector stopped before it was sent");
            return;
          }
          timeout = std::min(timeout, left);
        }
      }
      SendResult result = transport(r.signal, r.body, timeout);
      if (result.status) {
        std::lock_guard lock(mu);
        failing = false;
        return;
      }
      const std::string why = result.status.error().Message();
      const bool may_retry = result.retryable && settings.retry_enabled;
      bool report_first = false;
      {
        std::lock_guard lock(mu);
        report_first = !failing && may_retry;
        failing = true;
      }
      if (!may_retry) {
        Drop(r, why);
        return;
      }
      if (report_first) Report(fmt::format("{}: export failed, trying again: {}", settings.name, why));
      std::unique_lock lock(mu);
      if (stopping) {
        Drop(r, why, &lock);
        return;
      }
      if (Clock::now() + pause - start > settings.max_elapsed) {
        lock.unlock();
        Drop(r, why);
        return;
      }
      wake.wait_for(lock, pause, [&] { return stopping; });
      if (stopping) {
        Drop(r, why, &lock);
        return;
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(30000));
    }
  }

  void Drop(const Request& r, const std::string& why, std::unique_lock<std::mutex>* held = nullptr) {
    if (held != nullptr) held->unlock();
    Report(fmt::format("{}: dropped {} {} record(s): {}", settings.name, r.records,
                       FwdSignalName(r.signal), why));
  }

  void Stop() {
    std::vector<std::string> notes;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      for (int s = 0; s < 3; ++s) FlushLocked(s, notes);
      stopping = true;
      drain_deadline = Clock::now() + std::min(settings.timeout, std::chrono::milliseconds(5000));
      wake.notify_all();
    }
    for (const auto& n : notes) Report(n);
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Forwarder::~Forwarder() { Shutdown(); }
void Forwarder::Add(Signal signal, std::vector<Record> records) {
  impl_->Add(signal, std::move(records));
}
void Forwarder::Shutdown() { impl_->Stop(); }

std::unique_ptr<Forwarder> Forwarder::Start(ForwardSettings settings, ForwardTransport transport,
                                            std::chrono::milliseconds batch_timeout,
                                            int64_t send_batch_size, int64_t max_bytes,
                                            ForwardReport report) {
  auto impl = std::make_unique<Impl>();
  Impl* f = impl.get();
  if (!settings.queue_enabled) {
    settings.queue_size = 1;
    settings.num_consumers = 1;
  }
  settings.queue_size = std::max<int64_t>(1, settings.queue_size);
  settings.num_consumers = std::clamp<int64_t>(settings.num_consumers, 1, 16);
  f->settings = std::move(settings);
  f->transport = std::move(transport);
  f->report = std::move(report);
  f->batch_timeout = batch_timeout;
  f->send_batch_size = static_cast<size_t>(std::max<int64_t>(1, send_batch_size));
  f->max_bytes = std::max<int64_t>(1, max_bytes);
  auto forwarder = std::unique_ptr<Forwarder>(new Forwarder(std::move(impl)));
  f->threads.emplace_back([f] { f->BatchLoop(); });
  for (int64_t i = 0; i < f->settings.num_consumers; ++i) {
    f->threads.emplace_back([f] { f->SendLoop(); });
  }
  return forwarder;
}

}  // namespace wispen::otelcol
