// The running collector: receivers in front of one bounded queue, the batch
// step and the wispenjson exporter behind it, the health endpoint and the
// ingest socket beside them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <cstdio>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otelcol.h"
#include "internal/otelcol/receivers.h"
#include "lib/compress/gzip.h"
#include "lib/http/listener.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/sys/tcpowner.h"

namespace wispen::otelcol {

namespace mo = morvellanobserve;

namespace {

constexpr int kInvalidArgument = 3;
constexpr int kPermissionDenied = 7;
constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;

// Memory an event holds while it waits in the queue, roughly.
int64_t EventCost(const mo::Event& e) {
  int64_t n = 1024 + static_cast<int64_t>(e.message.size());
  for (const auto& [k, v] : e.raw) {
    n += static_cast<int64_t>(k.size()) + 64;
    if (v.is_string()) n += static_cast<int64_t>(v.text().size());
  }
  if (e.prompt.has_value()) n += static_cast<int64_t>(e.prompt->text.size());
  return n;
}

bool LoopbackAddress(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// The Host header names loopback (a page a browser loaded from elsewhere
// cannot reach the receiver through a name that resolves to 127.0.0.1).
bool LoopbackHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    name = close == std::string_view::npos ? name : name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string CleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

// google.rpc.Status with a code and a message, as OTLP/HTTP answers errors.
std::string StatusProto(int code, std::string_view message) {
  std::string out;
  out += '\x08';
  out += static_cast<char>(code);
  out += '\x12';
  size_t n = message.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += message;
  return out;
}

// Whether the collector serves a user install, which writes one account's
// private log: always for an ordinary account; for root, when the document
// names the user's rules store for the excerpt plan (the install writes the
// store of its mode there) or, naming none, when the log lies in root's own
// user base directory. A system install's collector takes every account's
// records.
bool UserInstall(const Settings& settings, bool privileged) {
  if (!privileged) return true;
  if (settings.excerpt_plan_user_mode) return *settings.excerpt_plan_user_mode;
  const std::string base = CleanPath(runtimelog::config::BaseDir(true).string());
  const std::string log = CleanPath(settings.log_path);
  return !base.empty() && log.starts_with(base + "/");
}

}  // namespace

struct Collector::Impl {
  using Clock = std::chrono::steady_clock;

  Settings settings;
  std::string agent_version;
  runtimelog::writer::Options writer_options;
  runtimelog::writer::Options ingest_options;

  // The outcome of writing one batch: the requests whose events it holds
  // are answered once it is written, with its error when the write failed.
  struct Written {
    bool done = false;
    std::optional<Error> failure;
  };

  // The queue between the receivers and the exporter. A request is answered
  // only once its events are in the runtime log, so an acknowledged export
  // survives the collector being killed; requests that arrive while a batch
  // is being written are written together in the next one.
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable written;
  std::deque<mo::Event> queue;
  std::shared_ptr<Written> filling = std::make_shared<Written>();
  int64_t queued_bytes = 0;
  int64_t decoding_bytes = 0;  // held by requests being decoded
  Clock::time_point oldest{};
  bool flush_now = false;
  bool stopping = false;
  std::thread exporter;
  std::mutex write_mu;  // the exporter and the ingest socket write one at a time

  std::unique_ptr<GRPCReceiver> grpc;
  std::atomic<int> grpc_port{0};  // the bound port, once known
  std::unique_ptr<http::Listener> http_listener;
  std::thread http_thread;
  std::unique_ptr<http::Listener> health_listener;
  std::thread health_thread;
  std::unique_ptr<IngestServer> ingest;
  std::unique_ptr<Forwarder> forwarder;
  bool shut = false;
  // The collector writes one account's private log (a user install, or any
  // collector that runs as an ordinary account): only that account and
  // root may send to it.
  bool user_install = false;
  uint32_t own_uid = 0;

  // What each receiver's transport may hold for the requests it is
  // reading, before they are decoded: a quarter of the memory limit each.
  // The decoding and the queue share the limit itself (Export, Accept), so
  // at a peak the bodies still being read are held beside it.
  int64_t TransportBudget() const { return settings.limit_mib * 1048576 / 4; }
  // gRPC's quota must also hold one message of the largest size allowed.
  int64_t GRPCBudget() const {
    return std::max(TransportBudget(), settings.grpc_max_recv_mib * 1048576 + 1048576);
  }

  MapOptions OptionsFor(Signal s) const {
    const Pipeline& p = settings.PipelineOf(s);
    MapOptions o;
    o.agent_version = agent_version;
    o.include_runtime_metrics = settings.include_runtime_metrics;
    o.include_codex_spans = settings.include_codex_spans;
    o.claude_api_body = p.claude_api_body;
    o.capture_model_context = settings.capture_model_context;
    o.metadata_only = p.privacy && settings.privacy_mode == "metadata_only";
    return o;
  }

  // Decoded records into the queue, or the reason they were refused (then
  // nothing of the request is queued).
  // `reserved` is what Export counted for the decoding; it is given back here.
  // The forward pipeline's share of the records, handed to the forwarder.
  void Forward(Signal signal, const std::vector<Record>& records) {
    const Pipeline& f = settings.ForwardPipelineOf(signal);
    if (!forwarder || !f.defined) return;
    ForwardPrep prep;
    prep.filter = f.forward_filter;
    prep.harnesses = settings.forward_harnesses;
    prep.claude_api_body = f.claude_api_body;
    prep.capture_model_context = settings.capture_model_context;
    prep.privacy = f.privacy;
    prep.metadata_only = settings.privacy_mode == "metadata_only";
    std::vector<Record> out;
    for (const auto& r : records) {
      Record copy = r;
      if (PrepareForward(copy, prep)) out.push_back(std::move(copy));
    }
    forwarder->Add(signal, std::move(out));
  }

  // Whether requests are looked up for their sending account: a main
  // pipeline has the peer processor and the events name that account, or
  // the collector writes one account's own log.
  bool PeerWanted() const {
    return user_install || (settings.peer_user &&
                            (settings.logs.peer || settings.metrics.peer || settings.traces.peer));
  }

  // A user install's collector writes its account's private log: only the
  // account itself and root may send to it, as on the ingest socket, also
  // when that account is root. A sender whose socket the kernel does not
  // list is refused too, since its account cannot be told.
  std::optional<std::string> RefusedSender(std::optional<uint32_t> peer_uid) const {
    if (!user_install) return std::nullopt;
    if (peer_uid && (*peer_uid == own_uid || *peer_uid == 0)) return std::nullopt;
    if (!peer_uid) {
      return "the sending account could not be told; only its own account may send to this "
             "collector";
    }
    return fmt::format("account {} may not send to the collector of account {}", *peer_uid,
                       own_uid);
  }

  // The records go to the forward pipeline only once the main one took
  // them: a refused request is sent again by the client, and must not reach
  // the forward peer twice. A record whose usage holds a count no event can
  // hold is not kept, and the answer names it (written without the count,
  // its usage would read as a smaller one); `rejected` holds what the
  // decoding left out, and the answer reports both.
  ExportAnswer Accept(Signal signal, std::vector<Record> records, int64_t reserved,
                      std::optional<uint32_t> peer_uid, Rejections rejected) {
    const Pipeline& p = settings.PipelineOf(signal);
    std::vector<mo::Event> events;
    int64_t cost = 0;
    std::erase_if(records, [&](const Record& r) {
      auto why = UnfitUsage(r);
      if (why) rejected.Add(fmt::format("{}: {}", RecordName(signal, r.position), *why));
      return why.has_value();
    });
    if (p.defined) {
      events.reserve(records.size());
      MapOptions o = OptionsFor(signal);
      const bool name_peer = p.peer && settings.peer_user && peer_uid.has_value();
      const std::string peer_name = name_peer ? AccountName(*peer_uid) : std::string();
      for (const auto& r : records) {
        auto e = MapRecord(r, o);
        if (!e) continue;
        if (name_peer) e->user = mo::UserInfo{peer_name, std::to_string(*peer_uid)};
        cost += EventCost(*e);
        events.push_back(std::move(*e));
      }
    }
    {
      std::unique_lock lock(mu);
      decoding_bytes -= reserved;
      if (stopping) return {kUnavailable, "the collector is stopping"};
      if (!events.empty()) {
        if (queued_bytes + cost > settings.limit_mib * 1048576) {
          return {kResourceExhausted, "data refused due to high memory usage"};
        }
        if (queue.empty()) oldest = Clock::now();
        for (auto& e : events) queue.push_back(std::move(e));
        queued_bytes += cost;
        // The answer waits for the write: holding the batch open for its
        // timeout would only hold the client up.
        flush_now = true;
        wake.notify_one();
        std::shared_ptr<Written> mine = filling;
        written.wait(lock, [&] { return mine->done; });
        if (mine->failure) {
          return {kUnavailable, fmt::format("the runtime log could not be written: {}",
                                            mine->failure->Message())};
        }
      }
    }
    Forward(signal, records);
    ExportAnswer answer;
    answer.rejected = std::move(rejected);
    return answer;
  }

  // `held` is what an inflated body's buffer holds of the memory limit
  // (Inflate); from here on it is counted in the decoding's share instead.
  ExportAnswer Export(Signal signal, std::string_view body, bool json_body,
                      std::optional<uint32_t> peer_uid = std::nullopt, int64_t held = 0) {
    if (auto why = RefusedSender(peer_uid)) {
      GiveBack(held);
      return {kPermissionDenied, *why};
    }
    // Decoding holds a few times the body's size: requests being decoded
    // count against the memory limit together with the queue, so a burst
    // of large requests is refused rather than held.
    const int64_t reserve = 4 * static_cast<int64_t>(body.size());
    if (reserve > settings.limit_mib * 1048576) {
      GiveBack(held);
      // Never within the limit, however long the client waits.
      return {kInvalidArgument, "the request is too large for the collector's memory limit"};
    }
    {
      std::lock_guard lock(mu);
      decoding_bytes -= held;
      if (queued_bytes + decoding_bytes + reserve > settings.limit_mib * 1048576) {
        return {kResourceExhausted, "data refused due to high memory usage"};
      }
      decoding_bytes += reserve;
    }
    Rejections rejected;
    auto records =
        json_body ? DecodeJSON(signal, body, &rejected) : DecodeProtobuf(signal, body, &rejected);
    ExportAnswer answer =
        records ? Accept(signal, std::move(*records), reserve, peer_uid, std::move(rejected))
                : ExportAnswer{kInvalidArgument, records.error().Message()};
    if (!records) {
      std::lock_guard lock(mu);
      decoding_bytes -= reserve;
    }
    return answer;
  }

  void GiveBack(int64_t held) {
    if (held == 0) return;
    std::lock_guard lock(mu);
    decoding_bytes -= held;
  }

  // A gzip body inflated within `limit` bytes. Its buffer counts against
  // the memory limit with the queue and the decoding as it grows, so a
  // small member of a huge message is refused once it would pass either
  // bound, never inflated whole; `held` is what it holds of the limit, for
  // Export to take over (or GiveBack on failure, which Inflate does itself).
  Result<std::string> Inflate(std::string_view body, size_t limit, int64_t& held) {
    held = 0;
    auto room = [&](size_t n) {
      const int64_t more = static_cast<int64_t>(n) - held;
      std::lock_guard lock(mu);
      if (queued_bytes + decoding_bytes + more > settings.limit_mib * 1048576) return false;
      decoding_bytes += more;
      held = static_cast<int64_t>(n);
      return true;
    };
    auto plain = compress::Gunzip(body, limit, room);
    if (!plain) {
      GiveBack(held);
      held = 0;
    }
    return plain;
  }

  // An export whose gRPC message came compressed: inflated within the
  // message limit, then exported as any other.
  ExportAnswer ExportGzipMessage(Signal signal, std::string_view body,
                                 std::optional<uint32_t> peer_uid) {
    if (auto why = RefusedSender(peer_uid)) return {kPermissionDenied, *why};
    const auto limit = static_cast<size_t>(settings.grpc_max_recv_mib * 1048576);
    int64_t held = 0;
    auto plain = Inflate(body, limit, held);
    if (!plain) {
      if (errors::Is(plain.error(), compress::ErrNoRoom)) {
        return {kResourceExhausted, "data refused due to high memory usage"};
      }
      if (errors::Is(plain.error(), compress::ErrOutputLimit)) {
        return {kResourceExhausted,
                fmt::format("the inflated message is larger than the limit of {} bytes", limit)};
      }
      return {kInvalidArgument, fmt::format("the compressed message: {}", plain.error().Message())};
    }
    return Export(signal, *plain, false, peer_uid, held);
  }

  // Writes the batch to the runtime log; with HEC exporters, the lines as
  // prepared for the log are kept in `lines` for them.
  Status WriteLog(std::deque<mo::Event>& batch, std::vector<std::string>& lines) {
    std::lock_guard lock(write_mu);
    runtimelog::writer::Options options = writer_options;
    if (!settings.hec.empty()) {
      options.prepared_line = [&lines](const std::string& line) { lines.push_back(line); };
    }
    runtimelog::writer::Batch out(options);
    for (auto& e : batch) {
      if (auto st = out.Add(std::move(e)); !st) {
        fmt::print(stderr, "{}: event not written: {}\n", kProgram, st.error().Message());
      }
    }
    if (auto st = out.Flush(); !st) {
      fmt::print(stderr, "{}: write {}: {}\n", kProgram, writer_options.path,
                 st.error().Message());
      lines.clear();
      return st;
    }
    return {};
  }

  // The HEC exporters send the lines after the log is written, without
  // holding up the ingest socket's writes or the answers to the exports.
  void SendToHEC(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    for (const auto& hec : settings.hec) {
      if (auto st = SendHEC(hec, lines); !st) {
        fmt::print(stderr, "{}: {}\n", kProgram, st.error().Message());
      }
    }
  }

  void ExportLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) return;
        wake.wait(lock);
        continue;
      }
      auto due = oldest + settings.batch_timeout;
      if (!flush_now && !stopping && Clock::now() < due) {
        wake.wait_until(lock, due);
        continue;
      }
      std::deque<mo::Event> batch;
      batch.swap(queue);
      queued_bytes = 0;
      flush_now = false;
      std::shared_ptr<Written> outcome = std::exchange(filling, std::make_shared<Written>());
      lock.unlock();
      std::vector<std::string> lines;
      Status st = WriteLog(batch, lines);
      lock.lock();
      outcome->done = true;
      if (!st) outcome->failure = st.error();
      written.notify_all();
      lock.unlock();
      SendToHEC(lines);
      lock.lock();
    }
  }

  IngestReply Ingest(const IngestBatch& batch) {
    IngestReply reply;
    if (CleanPath(batch.log_path) != CleanPath(settings.ingest_log_path)) {
      reply.error = "log mismatch";
      return reply;
    }
    std::lock_guard lock(write_mu);
    runtimelog::writer::Batch out(ingest_options);
    const uint32_t self = static_cast<uint32_t>(::geteuid());
    for (const auto& line : batch.lines) {
      auto e = mo::UnmarshalEvent(line);
      bool ok = e.has_value() && static_cast<bool>(mo::Validate(*e));
      // An account hands in its own events only: one that names another
      // account's uid is refused (root and the collector's own account
      // speak for everyone).
      if (ok && batch.peer_uid != 0 && batch.peer_uid != self && !e->user.uid.empty() &&
          e->user.uid != std::to_string(batch.peer_uid)) {
        ok = false;
      }
      // With peer_user the sender's own events name its account, as the
      // socket's credentials give it.
      if (ok && settings.peer_user &&
          (e->user.uid.empty() || e->user.uid == std::to_string(batch.peer_uid))) {
        e->user = mo::UserInfo{AccountName(batch.peer_uid), std::to_string(batch.peer_uid)};
      }
      if (ok && static_cast<int64_t>(line.size()) > ingest_options.max_bytes) ok = false;
      if (ok && !out.Add(std::move(*e))) ok = false;
      if (ok) {
        ++reply.accepted;
      } else {
        ++reply.rejected;
      }
    }
    if (auto st = out.Flush(); !st) {
      // Nothing of the batch counts as taken: the client keeps its lines.
      return IngestReply{0, 0, fmt::format("write the runtime log: {}", st.error().Message())};
    }
    return reply;
  }

  void HandleHTTP(const http::Incoming& in, http::Answer& out) {
    Signal signal;
    if (in.path == "/v1/logs") {
      signal = Signal::kLogs;
    } else if (in.path == "/v1/metrics") {
      signal = Signal::kMetrics;
    } else if (in.path == "/v1/traces") {
      signal = Signal::kTraces;
    } else {
      out.status = 404;
      out.body = "404 page not found\n";
      out.Set("Content-Type", "text/plain; charset=utf-8");
      return;
    }
    std::string type = Lower(in.Header("Content-Type"));
    if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    type = std::string(sys::TrimSpace(type));
    const bool json_body = type == "application/json";
    auto fail = [&](int status, int code, std::string message) {
      out.status = status;
      if (json_body) {
        std::string body = fmt::format("{{\"code\":{},\"message\":", code);
        json::AppendQuoted(body, message);
        out.body = body + "}";
        out.Set("Content-Type", "application/json");
      } else {
        out.body = StatusProto(code, message);
        out.Set("Content-Type", "application/x-protobuf");
      }
    };
    if (in.method != "POST") {
      out.Set("Allow", "POST");
      return fail(405, 12, fmt::format("{} method not allowed, supported: [POST]", in.method));
    }
    if (!LoopbackAddress(in.remote_addr) ||
        (settings.http_loopback_auth && !LoopbackHost(in.Header("Host")))) {
      return fail(403, kPermissionDenied, "only loopback clients may send telemetry");
    }
    if (!json_body && type != "application/x-protobuf") {
      out.status = 415;
      out.body = fmt::format("415 unsupported media type, supported: [{}, {}]",
                             "application/json", "application/x-protobuf");
      return;
    }
    if (!in.body_error.empty()) {
      if (in.body_error == http::kBodyTooLarge) {
        return fail(413, kInvalidArgument, "the request body is too large");
      }
      if (in.body_error == http::kBodiesBusy) {
        out.Set("Retry-After", "1");
        return fail(503, kResourceExhausted, "data refused due to high memory usage");
      }
      return fail(400, kInvalidArgument, in.body_error);
    }
    std::optional<uint32_t> peer_uid;
    if (PeerWanted() && (settings.http_peer_receiver || user_install)) {
      peer_uid = sys::LoopbackPeerUID(in.remote_port, http_listener->Port());
    }
    if (auto why = RefusedSender(peer_uid)) return fail(403, kPermissionDenied, *why);
    std::string decoded;
    std::string_view body = in.body;
    int64_t held = 0;
    std::string encoding = Lower(sys::TrimSpace(in.Header("Content-Encoding")));
    // The HTTP engine inflates a gzip body itself, weighing it against the
    // body limit as it grows; a body that still is a gzip member is
    // inflated here the same way, within the memory limit too.
    if (encoding == "gzip" && in.body.starts_with("\x1f\x8b")) {
      auto plain = Inflate(in.body, static_cast<size_t>(settings.http_max_body_bytes), held);
      if (!plain) {
        if (errors::Is(plain.error(), compress::ErrOutputLimit)) {
          return fail(413, kInvalidArgument, "the request body is too large");
        }
        if (errors::Is(plain.error(), compress::ErrNoRoom)) {
          out.Set("Retry-After", "1");
          return fail(503, kResourceExhausted, "data refused due to high memory usage");
        }
        return fail(400, kInvalidArgument, plain.error().Message());
      }
      decoded = std::move(*plain);
      body = decoded;
    } else if (!encoding.empty() && encoding != "identity" && encoding != "gzip") {
      return fail(400, kInvalidArgument, fmt::format("unsupported Content-Encoding {:?}", encoding));
    }
    ExportAnswer a = Export(signal, body, json_body, peer_uid, held);
    if (a.code == kResourceExhausted || a.code == kUnavailable) {
      out.Set("Retry-After", "1");
      return fail(503, a.code, a.message);
    }
    if (a.code == kPermissionDenied) return fail(403, a.code, a.message);
    if (a.code != 0) return fail(400, a.code, a.message);
    // Records that were not kept are the response's partial success.
    if (json_body) {
      out.body = ExportResponseJSON(signal, a.rejected);
      out.Set("Content-Type", "application/json");
    } else {
      out.body = ExportResponseProto(a.rejected);
      out.Set("Content-Type", "application/x-protobuf");
    }
  }

  Status Stop() {
    if (shut) return {};
    shut = true;
    if (grpc) grpc->Shutdown();
    if (http_listener) http_listener->Close();
    if (http_thread.joinable()) http_thread.join();
    if (ingest) ingest->Shutdown();
    {
      std::lock_guard lock(mu);
      stopping = true;
      wake.notify_all();
    }
    if (exporter.joinable()) exporter.join();
    if (forwarder) forwarder->Shutdown();
    if (health_listener) health_listener->Close();
    if (health_thread.joinable()) health_thread.join();
    return {};
  }
};

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Collector::~Collector() { (void)Shutdown(); }
Status Collector::Shutdown() { return impl_->Stop(); }
int Collector::GRPCPort() const { return impl_->grpc ? impl_->grpc->Port() : -1; }
int Collector::HTTPPort() const { return impl_->http_listener ? impl_->http_listener->Port() : -1; }
int Collector::HealthPort() const {
  return impl_->health_listener ? impl_->health_listener->Port() : -1;
}
void Collector::AnswerHTTP(const http::Incoming& in, http::Answer& out) {
  impl_->HandleHTTP(in, out);
}
IngestReply Collector::AnswerIngest(const IngestBatch& batch) { return impl_->Ingest(batch); }

Result<std::unique_ptr<Collector>> Collector::Start(const Settings& settings,
                                                   std::string agent_version) {
  auto impl = std::make_unique<Impl>();
  Impl* c = impl.get();
  c->settings = settings;
  c->agent_version = std::move(agent_version);
  const bool privileged = ::geteuid() == 0;
  c->user_install = UserInstall(settings, privileged);
  c->own_uid = static_cast<uint32_t>(::geteuid());
  c->writer_options.path = settings.log_path;
  // The writer searches past its cut with the plan of its mode's store: the
  // configured plan's store when one is named, else the collector account's.
  c->writer_options.user_mode = settings.excerpt_plan_user_mode.value_or(!privileged);
  c->writer_options.max_bytes = settings.max_event_bytes;
  c->writer_options.rotate_size = settings.rotate_bytes;
  c->ingest_options = c->writer_options;
  if (settings.ingest) {
    c->ingest_options.path = settings.ingest_log_path;
    c->ingest_options.rotate_size = settings.ingest_rotate_bytes;
  }
  if (auto st = runtimelog::writer::EnsureRuntimeFile(settings.log_path); !st) {
    return errors::Wrap(st.error(), "prepare the runtime log {}", settings.log_path);
  }
  auto collector = std::unique_ptr<Collector>(new Collector(std::move(impl)));
  if (settings.forward) {
    auto transport = settings.forward->grpc ? GRPCTransport(*settings.forward)
                                            : HTTPTransport(*settings.forward);
    if (!transport) return transport.error();
    bool batched = false;
    for (Signal s : {Signal::kLogs, Signal::kMetrics, Signal::kTraces}) {
      batched = batched || settings.ForwardPipelineOf(s).batch;
    }
    c->forwarder = Forwarder::Start(*settings.forward, std::move(*transport),
                                    batched ? settings.batch_timeout : std::chrono::milliseconds(0),
                                    settings.send_batch_size, settings.limit_mib * 1048576 / 4);
  }

  // The health endpoint first, so that a port conflict elsewhere still
  // leaves nothing half-started: every failure below stops what started.
  if (settings.health_port >= 0) {
    auto l = http::Listener::Listen("127.0.0.1", settings.health_port);
    if (!l) return errors::Wrap(l.error(), "health_check");
    c->health_listener = std::move(*l);
  }
  if (settings.http_port >= 0) {
    http::ListenerOptions options;
    options.max_body_bytes = static_cast<size_t>(settings.http_max_body_bytes);
    options.max_bodies_bytes = static_cast<size_t>(c->TransportBudget());
    auto l = http::Listener::Listen("127.0.0.1", settings.http_port, options);
    if (!l) return errors::Wrap(l.error(), "otlp receiver (http)");
    c->http_listener = std::move(*l);
  }
  if (settings.grpc_port >= 0) {
    auto g = GRPCReceiver::Start(
        settings.grpc_port, settings.grpc_max_recv_mib * 1048576,
        [c](Signal s, std::string_view body, std::string_view peer) {
          std::optional<uint32_t> uid;
          if (c->PeerWanted()) {
            uid = sys::LoopbackPeerUID(GRPCPeerPort(peer), c->grpc_port.load());
          }
          if (GzipMessage(body)) return c->ExportGzipMessage(s, body, uid);
          return c->Export(s, body, false, uid);
        },
        std::nullopt, c->GRPCBudget());
    if (!g) return errors::Wrap(g.error(), "otlp receiver (grpc)");
    c->grpc = std::move(*g);
    c->grpc_port = c->grpc->Port();
  }
  if (settings.ingest) {
    auto server = IngestServer::Start(settings.ingest_socket_path,
                                      [c](const IngestBatch& b) { return c->Ingest(b); });
    if (!server) return errors::Wrap(server.error(), "wispen_ingest");
    c->ingest = std::move(*server);
  }
  c->exporter = std::thread([c] { c->ExportLoop(); });
  if (c->http_listener) {
    c->http_thread = std::thread([c] {
      (void)c->http_listener->Serve(
          [c](const http::Incoming& in, http::Answer& out) { c->HandleHTTP(in, out); });
    });
  }
  if (c->health_listener) {
    c->health_thread = std::thread([c] {
      (void)c->health_listener->Serve([](const http::Incoming& in, http::Answer& out) {
        if (in.path != "/") {
          out.status = 404;
          return;
        }
        out.Set("Content-Type", "application/json");
        out.body = R"({"status":"Server available"})";
      });
    });
  }
  return collector;
}

}  // namespace wispen::otelcol
