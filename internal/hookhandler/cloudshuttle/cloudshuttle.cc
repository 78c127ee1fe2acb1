#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/hookhandler/cloudshuttle/cloudshuttle_detail.h"
#include "lib/compress/gzip.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"
#include "runtimes/catalog/catalog.h"

#ifndef WISPEN_DEVICE_KEY_PREFIX
#define WISPEN_DEVICE_KEY_PREFIX "wsp_device_"
#endif
#ifndef WISPEN_GCS_ENDPOINT
#define WISPEN_GCS_ENDPOINT "https://storage.googleapis.com"
#endif

namespace wispen::hookhandler::cloudshuttle {

namespace filelock = morvellanobserve::filelock;
namespace objectkey = morvellanobserve::objectkey;
using detail::Snapshot;
using detail::State;
namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::string_view kDeviceKeyPrefix = WISPEN_DEVICE_KEY_PREFIX;
constexpr size_t kCopyBuffer = 1 << 20;
constexpr uint64_t kMessageLimit = 64 * 1024;

std::string Env(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = Env(n);
    if (!v.empty()) return v;
  }
  return {};
}

bool InCloudSandbox() { return Env("WISPEN_ORIGIN") == "cloud"; }

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string DefaultIn(std::string_view name) { return (fs::path(kSandboxRoot) / name).string(); }

// A path strictly below the sandbox root, else the default there.
std::string InSandbox(std::string_view label, const std::string& raw, std::string_view name) {
  const std::string fallback = DefaultIn(name);
  if (raw.empty()) return fallback;
  fs::path p = fs::path(raw);
  if (p.is_absolute()) {
    fs::path clean = p.lexically_normal();
    fs::path rel = clean.lexically_relative(fs::path(kSandboxRoot));
    const std::string r = rel.string();
    if (!r.empty() && r != "." && r != ".." && !r.starts_with("../")) return clean.string();
  }
  if (InCloudSandbox()) {
    std::string line =
        fmt::format("wispen-hooks: cloud shuttle ignores {} {} outside {}; using {}\n", label, raw,
                    kSandboxRoot, fallback);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return fallback;
}

std::string UnknownOr(const std::string& s) {
  std::string t = Trim(s);
  return t.empty() ? "unknown" : t;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The last "/"-separated element of a key, trailing "/" dropped.
std::string_view BaseName(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// A lock file beside another file, opened without following a link.
Result<sys::Fd> OpenLockFile(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sys::ErrnoError(errno, "open", path);
  return sys::Fd(fd);
}

struct HeldLock {
  sys::Fd file;
  filelock::Lock lock;
};

Result<HeldLock> LockUpload(const context::Context& ctx, const fs::path& state_path) {
  if (Status st = sys::MkdirAll(state_path.parent_path(), 0755); !st) return st.error();
  fs::path lock_path = state_path;
  lock_path += ".lock";
  auto file = OpenLockFile(lock_path, 0600);
  if (!file) return errors::Wrap(file.error(), "open upload lock");
  auto lock = filelock::ExclusiveContext(ctx, file->get());
  if (!lock) return errors::Wrap(lock.error(), "lock upload state {}", lock_path.string());
  return HeldLock{std::move(*file), std::move(*lock)};
}

Result<HeldLock> LockLog(const context::Context& ctx, const fs::path& log) {
  fs::path lock_path = log;
  lock_path += ".lock";
  auto file = OpenLockFile(lock_path, 0644);
  if (!file) return errors::Wrap(file.error(), "open log lock");
  auto lock = filelock::ExclusiveContext(ctx, file->get());
  if (!lock) return errors::Wrap(lock.error(), "lock runtime log {}", log.string());
  return HeldLock{std::move(*file), std::move(*lock)};
}

// Opens a file the upload reads; nullopt when it does not exist.
Result<std::optional<sys::Fd>> OpenExisting(const fs::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<sys::Fd>();
    return sys::ErrnoError(errno, "open", path);
  }
  sys::Fd file(fd);
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode))
    return errors::Errorf("runtime log {} is not a regular file", path.string());
  return std::optional<sys::Fd>(std::move(file));
}

// Copies `length` bytes of `in` from `offset` into a new temporary file beside
// `log`; returns its path and the bytes copied.
Result<std::pair<fs::path, int64_t>> CopyToTemp(int in, const fs::path& log, int64_t offset,
                                                int64_t length) {
  std::string tmpl = (log.parent_path() / "wispen-cloud-XXXXXX.jsonl").string();
  int out = ::mkstemps(tmpl.data(), 6);
  if (out < 0) return sys::ErrnoError(errno, "create temporary copy in", log.parent_path());
  sys::Fd out_fd(out);
  fs::path path = tmpl;
  std::string buf(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(length, 1)), '\0');
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), length - done));
    ssize_t n = ::pread(in, buf.data(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sys::ErrnoError(errno, "read", log);
      ::unlink(path.c_str());
      return err;
    }
    if (n == 0) break;  // shorter than it was: copy what is there
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::write(out, buf.data() + w, static_cast<size_t>(n - w));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) {
        Error err = sys::ErrnoError(errno, "write", path);
        ::unlink(path.c_str());
        return err;
      }
      w += m;
    }
    done += n;
  }
  if (Status st = out_fd.Close(path); !st) {
    ::unlink(path.c_str());
    return st.error();
  }
  return std::pair{path, done};
}

}  // namespace

Snapshot::Snapshot(Snapshot&& other) noexcept
    : copy(std::move(other.copy)),
      size(other.size),
      archive_tail(std::move(other.archive_tail)),
      archive_size(other.archive_size) {
  other.copy.clear();
  other.archive_tail.clear();
}

Snapshot::~Snapshot() {
  std::error_code ec;
  if (!copy.empty()) fs::remove(copy, ec);
  if (!archive_tail.empty()) fs::remove(archive_tail, ec);
}

Result<std::optional<Snapshot>> SnapshotLog(const context::Context& ctx, const fs::path& log,
                                            int64_t archive_from) {
  // A log whose folder does not exist does not exist either; its lock file
  // cannot be made there.
  std::error_code ec;
  if (!fs::is_directory(log.parent_path(), ec)) return std::optional<Snapshot>();
  auto held = LockLog(ctx, log);
  if (!held) return held.error();
  struct stat st {};
  auto file = OpenExisting(log, st);
  if (!file) return file.error();
  if (!*file) return std::optional<Snapshot>();
  Snapshot snap;
  auto copied = CopyToTemp((*file)->get(), log, 0, st.st_size);
  if (!copied) return errors::Wrap(copied.error(), "snapshot runtime log");
  snap.copy = copied->first;
  snap.size = copied->second;
  if (archive_from > snap.size) {
    // The log rotated since the last upload: what was written to it after
    // that upload now lies in the newest archive.
    const fs::path archive = log.string() + ".1";
    struct stat ast {};
    auto afile = OpenExisting(archive, ast);
    if (afile && *afile && ast.st_size > archive_from) {
      auto tail = CopyToTemp((*afile)->get(), log, archive_from, ast.st_size - archive_from);
      if (!tail) return errors::Wrap(tail.error(), "snapshot runtime log archive");
      snap.archive_tail = tail->first;
      snap.archive_size = tail->second;
    }
  }
  return std::optional<Snapshot>(std::move(snap));
}

std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string NowRFC3339() { return FormatUTC(sys::Now(), "%Y-%m-%dT%H:%M:%SZ"); }

std::optional<State> ReadState(const fs::path& path) {
  auto bytes = sys::ReadRegularFile(path, 1 << 20);
  if (!bytes) return std::nullopt;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  State s;
  auto text = [&](std::string_view key, std::string& out) {
    if (const json::Value* m = v->Find(key); m != nullptr && m->is_string()) out = m->text();
  };
  text("last_upload", s.last_upload);
  text("last_object", s.last_object);
  text("provider", s.provider);
  text("run_id", s.run_id);
  if (const json::Value* m = v->Find("last_size"); m != nullptr && m->is_number()) {
    if (auto n = m->AsInt64()) s.last_size = *n;
  }
  return s;
}

Status WriteState(const fs::path& path, const State& s) {
  std::vector<json::Member> members;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) members.push_back({key, json::Value::String(value)});
  };
  text("last_upload", s.last_upload);
  if (s.last_size != 0) members.push_back({"last_size", json::Value::Int(s.last_size)});
  text("last_object", s.last_object);
  text("provider", s.provider);
  text("run_id", s.run_id);
  if (Status st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  Status st = atomicfile::Write(
      path, json::Encode(json::Value::Object(std::move(members)), {.keep_value_order = true}),
      0644);
  if (!st) return errors::Wrap(st.error(), "write upload state");
  return {};
}

State NewState(const Config& config, int64_t size, std::string object) {
  return State{NowRFC3339(), size, std::move(object), config.provider, config.run_id};
}

void NormalizeConfig(Config& c) {
  c.mode = Lower(Trim(c.mode));
  if (c.mode.empty()) {
    bool s3 = !c.access_key_id.empty() || !c.secret_access_key.empty() || !c.region.empty() ||
              c.s3_endpoint.find("s3") != std::string::npos;
    c.mode = s3 ? "s3" : "gcs";
  }
  if (c.log_path.empty()) c.log_path = DefaultIn("runtime.jsonl");
  if (c.state_path.empty()) c.state_path = DefaultIn("shuttle-state.json");
  if (c.gcs_endpoint.empty()) c.gcs_endpoint = WISPEN_GCS_ENDPOINT;
  if (c.region.empty()) c.region = "us-east-1";
  c.prefix = TrimSlashes(c.prefix);
}

bool UploadConfigured(const Config& c) {
  if (c.mode == "morvellan") {
    std::string key = Trim(c.device_key);
    return IsSecureIngestURL(c.ingest_url) && key.size() >= kDeviceKeyPrefix.size() &&
           key.starts_with(kDeviceKeyPrefix);
  }
  if (Trim(c.bucket).empty()) return false;
  if (c.mode == "s3") return !Trim(c.access_key_id).empty() && !Trim(c.secret_access_key).empty();
  if (c.mode == "gcs") return !Trim(c.gcs_credentials).empty();
  return true;
}

bool StateObjectMatchesConfig(const State& s, const Config& c) {
  if (Trim(s.last_object).empty()) return false;
  if (!s.provider.empty() || !s.run_id.empty()) return s.provider == c.provider;
  const std::string suffix = "-" + objectkey::CleanPart(UnknownOr(c.provider)) + "-" +
                             objectkey::CleanPart(UnknownOr(c.run_id)) + ".jsonl.gz";
  return BaseName(s.last_object).ends_with(suffix);
}

Status RequireSecureURL(std::string_view url, std::string_view what) {
  if (IsSecureIngestURL(url)) return {};
  return errors::Errorf(
      "{} must be an https URL (plain http only for 127.0.0.1, localhost or ::1); nothing was sent",
      what);
}

Result<Sent> SendRequest(const context::Context& ctx, const Outgoing& out) {
  auto url = http::ParseUrl(out.url);
  if (!url) return url.error();
  http::Request req;
  req.url = *url;
  req.headers = out.headers;
  req.user_agent = std::string(kUserAgent);
  req.body = out.body;
  req.content_type = out.content_type;
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = kMessageLimit;
  req.timeout = std::chrono::minutes(10);
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - context::Clock::now());
    if (left.count() <= 0) return ctx.Err().error();
    req.timeout = left;
  }
  req.canceled = [ctx] { return ctx.Done(); };
  auto resp = http::Send(out.method, req);
  if (!resp) return resp.error();
  std::string body = std::move(resp->body);
  for (const std::string& secret : out.secrets) {
    if (secret.empty()) continue;
    for (size_t at = body.find(secret); at != std::string::npos; at = body.find(secret, at + 10)) {
      body.replace(at, secret.size(), "[REDACTED]");
    }
  }
  return Sent{resp->status, http::StatusText(*resp), Trim(body)};
}

}  // namespace detail

namespace {

using detail::Trim;

// Managed ingest: POST one gzip batch of complete lines.
Status PostIngestBatch(const context::Context& ctx, const Config& c, std::string_view batch) {
  auto body = compress::Gzip(batch);
  if (!body) return errors::Wrap(body.error(), "compress ingest batch");
  detail::Outgoing out;
  out.method = "POST";
  out.url = c.ingest_url + std::string(kIngestPath);
  out.headers = {{"Authorization", "Bearer " + Trim(c.device_key)}, {"Content-Encoding", "gzip"}};
  out.content_type = "application/x-ndjson";
  out.body = std::move(*body);
  out.secrets = {Trim(c.device_key)};
  auto sent = detail::SendRequest(ctx, out);
  if (!sent) return errors::Wrap(sent.error(), "managed ingest upload");
  if (sent->status >= 200 && sent->status < 300) return {};
  if (sent->status == 401) {
    return errors::New(
        "managed ingest rejected the device key (HTTP 401): revoked, expired, or its approver left "
        "the organization");
  }
  return errors::Errorf("managed ingest upload failed: {}: {}", sent->status_text, sent->body);
}

// Sends the complete lines of `file` from `offset` in batches; after each
// accepted batch `accepted(new_offset)` records it. A final line without its
// line feed is left for a later upload.
Status SendLines(const context::Context& ctx, const Config& c, const fs::path& file, int64_t offset,
                 const std::function<Status(int64_t)>& accepted) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return sys::ErrnoError(errno, "open", file);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  if (::fseeko(f, offset, SEEK_SET) != 0) return sys::ErrnoError(errno, "seek", file);
  std::string buf(1 << 20, '\0');
  std::string batch, partial;
  int lines = 0;
  auto flush = [&]() -> Status {
    if (lines == 0) return {};
    if (Status st = PostIngestBatch(ctx, c, batch); !st) return st;
    offset += static_cast<int64_t>(batch.size());
    batch.clear();
    lines = 0;
    return accepted(offset);
  };
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) {
      if (std::ferror(f)) return sys::ErrnoError(errno, "read", file);
      break;
    }
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.empty()) {
        batch.append(chunk.substr(0, nl + 1));
      } else {
        batch += partial;
        batch.append(chunk.substr(0, nl + 1));
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
      ++lines;
      if (lines >= kBatchLines || static_cast<int64_t>(batch.size()) >= kBatchBytes) {
        if (Status st = flush(); !st) return st;
      }
    }
  }
  return flush();
}

// The managed incremental upload of a snapshot, resuming after `state`.
Status UploadManaged(const context::Context& ctx, const Config& c, const Snapshot& snap,
                     const std::optional<State>& state) {
  const std::string object = c.ingest_url + std::string(kIngestPath);
  const bool same = state && state->provider == c.provider && state->last_size > 0;
  auto record = [&](int64_t offset) {
    return detail::WriteState(c.state_path, detail::NewState(c, offset, object));
  };
  int64_t offset = 0;
  if (same && state->last_size <= snap.size) {
    offset = state->last_size;
  } else if (same && !snap.archive_tail.empty()) {
    // Rotated: finish the archive first, counting its offsets on from the
    // recorded one, then begin the new log at 0.
    const int64_t base = state->last_size;
    Status st =
        SendLines(ctx, c, snap.archive_tail, 0, [&](int64_t done) { return record(base + done); });
    if (!st) return st;
    if (Status r = record(0); !r) return r;
  }
  if (snap.size <= offset) return {};
  return SendLines(ctx, c, snap.copy, offset, record);
}

std::string ObjectNameAt(const Config& c, std::chrono::system_clock::time_point t) {
  std::vector<std::string> parts = objectkey::CleanParts(c.prefix);
  parts.push_back("runtime");
  parts.push_back("date=" + detail::FormatUTC(t, "%Y-%m-%d"));
  parts.push_back(fmt::format("{}-{}-{}.jsonl.gz", detail::UnixSeconds(t),
                              objectkey::CleanPart(detail::UnknownOr(c.provider)),
                              objectkey::CleanPart(detail::UnknownOr(c.run_id))));
  std::string key;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!key.empty()) key += '/';
    key += p;
  }
  return key;
}

// The object key an upload writes: the recorded object while it still belongs
// to this configuration and the log has not shrunk under it (a rotated log
// would overwrite it with less), else a new one.
std::string ChooseObjectKey(const Config& c, const std::optional<State>& state, int64_t size,
                            bool match_provider) {
  const std::string last = state ? Trim(state->last_object) : std::string();
  if (!last.empty()) {
    bool same = !match_provider || detail::StateObjectMatchesConfig(*state, c);
    if (same && size >= state->last_size) return last;
  }
  auto now = sys::Now();
  std::string key = ObjectNameAt(c, now);
  // A new object begun within the same second as the last one is named one
  // second on, so that it cannot overwrite it.
  if (key == last) key = ObjectNameAt(c, now + std::chrono::seconds(1));
  return key;
}

// Compresses the snapshot and writes it to `key` in the configured store.
Status UploadObject(const context::Context& ctx, const Config& c, const Snapshot& snap,
                    const std::string& key) {
  auto body = detail::GzipFile(snap.copy);
  if (!body) return errors::Wrap(body.error(), "compress runtime log");
  if (c.mode == "s3") return detail::UploadS3(ctx, c, key, *body);
  return detail::UploadGCS(ctx, c, key, *body);
}

}  // namespace

bool IsSecureIngestURL(std::string_view text) {
  auto url = http::ParseUrl(sys::TrimSpace(text));
  if (!url || url->host.empty() || !url->has_authority) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1";
}

std::string ObjectName(const Config& config) { return ObjectNameAt(config, sys::Now()); }

Config ConfigFromEnv() {
  using detail::Env;
  using detail::FirstEnv;
  Config c;
  c.state_path =
      detail::InSandbox("state path", Env("WISPEN_CLOUD_SHUTTLE_STATE"), "shuttle-state.json");
  std::string mode = detail::Lower(Env("WISPEN_CLOUD_UPLOAD"));
  c.mode = (mode == "s3" || mode == "gcs" || mode == "morvellan") ? mode : "gcs";
  if (c.mode == "s3") {
    c.bucket = Env("WISPEN_CLOUD_S3_BUCKET");
    c.prefix = Env("WISPEN_CLOUD_S3_PREFIX");
  } else {
    c.bucket = Env("WISPEN_CLOUD_GCS_BUCKET");
    c.prefix = Env("WISPEN_CLOUD_GCS_PREFIX");
  }
  c.prefix = detail::TrimSlashes(c.prefix);
  c.log_path = detail::InSandbox("log path",
                                 FirstEnv({"WISPEN_CLOUD_LOG_PATH", "WISPEN_ENDPOINT_LOG",
                                           "WISPEN_LOG_PATH", "WISPEN_RUNTIME_LOG"}),
                                 "runtime.jsonl");
  c.gcs_credentials = Env("WISPEN_CLOUD_GCS_CREDENTIALS_B64");
  // A setup that names no provider or run id is the sandbox of the runtime
  // whose descriptor names one, and its run id is that runtime's.
  const std::optional<runtimes::catalog::Runtime> sandbox = runtimes::catalog::SandboxRuntime();
  c.provider = Env("WISPEN_RUN_PROVIDER");
  if (c.provider.empty() && sandbox) c.provider = runtimes::catalog::SandboxProvider(*sandbox);
  c.run_id = Env("WISPEN_RUN_ID");
  if (c.run_id.empty() && sandbox) {
    const std::string run_id_env(runtimes::catalog::SandboxRunIDEnv(*sandbox));
    if (!run_id_env.empty()) c.run_id = Env(run_id_env.c_str());
  }
  c.gcs_endpoint = Env("WISPEN_CLOUD_GCS_ENDPOINT");
  if (c.gcs_endpoint.empty()) c.gcs_endpoint = WISPEN_GCS_ENDPOINT;
  c.region = FirstEnv({"WISPEN_CLOUD_S3_REGION", "AWS_REGION", "AWS_DEFAULT_REGION"});
  if (c.region.empty()) c.region = "us-east-1";
  c.access_key_id = Env("AWS_ACCESS_KEY_ID");
  c.secret_access_key = Env("AWS_SECRET_ACCESS_KEY");
  c.session_token = Env("AWS_SESSION_TOKEN");
  c.s3_endpoint = Env("WISPEN_CLOUD_S3_ENDPOINT");
  c.ingest_url = detail::TrimTrailingSlashes(Env("WISPEN_CLOUD_INGEST_URL"));
  c.device_key = Env("WISPEN_CLOUD_DEVICE_KEY");
  return c;
}

Status Upload(const context::Context& ctx, Config c, bool force) {
  detail::NormalizeConfig(c);
  if (!detail::UploadConfigured(c) || Trim(c.log_path).empty() || !force) return {};
  auto held = detail::LockUpload(ctx, c.state_path);
  if (!held) return held.error();
  std::optional<State> state = detail::ReadState(c.state_path);
  const bool managed = c.mode == "morvellan";
  const int64_t archive_from =
      managed && state && state->provider == c.provider ? state->last_size : 0;
  auto snap = detail::SnapshotLog(ctx, c.log_path, archive_from);
  if (!snap) return snap.error();
  if (!*snap || ((*snap)->size == 0 && (*snap)->archive_size == 0)) return {};
  if (managed) return UploadManaged(ctx, c, **snap, state);
  const std::string key = ChooseObjectKey(c, state, (*snap)->size, true);
  if (Status st = UploadObject(ctx, c, **snap, key); !st) return st;
  return detail::WriteState(c.state_path, detail::NewState(c, (*snap)->size, key));
}

Status MaybeUpload(const context::Context& ctx, bool force) {
  if (!detail::InCloudSandbox()) return {};
  return Upload(ctx, ConfigFromEnv(), force);
}

namespace {

// Removes the log when it still holds exactly the `size` bytes that were
// uploaded; a log that grew meanwhile is set aside instead, so the lines
// added during the upload are not lost.
Status RemoveUploadedLog(const context::Context& ctx, const fs::path& log, int64_t size,
                         bool& removed) {
  removed = false;
  auto held = detail::LockLog(ctx, log);
  if (!held) return held.error();
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0) {
    if (errno != ENOENT) return sys::ErrnoError(errno, "stat", log);
    removed = true;
    return {};
  }
  if (st.st_size != size) return {};
  if (::unlink(log.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", log);
  removed = true;
  return {};
}

Status SetAside(const fs::path& log) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys::Now().time_since_epoch()).count();
  const std::string aside = fmt::format("{}.previous-{}", log.string(), ns);
  if (::rename(log.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return errors::Wrap(sys::ErrnoError(errno, "rename", log), "set aside runtime log");
  }
  return {};
}

// With the upload lock held: the log of an earlier session is uploaded one
// last time and removed, or set aside.
Status PreserveExistingLogLocked(const context::Context& ctx, const Config& c) {
  const fs::path log = c.log_path;
  std::optional<State> state = detail::ReadState(c.state_path);
  const bool managed = c.mode == "morvellan";
  const bool names_object = state && !state->last_object.empty();
  Config upload = c;
  if (managed && names_object) {
    upload.provider = state->provider;
    upload.run_id = state->run_id;
  }
  const int64_t archive_from =
      managed && state && state->provider == upload.provider ? state->last_size : 0;
  auto snap = detail::SnapshotLog(ctx, log, archive_from);
  if (!snap) return snap.error();
  if (!*snap) return {};
  const Snapshot& s = **snap;
  bool removed = false;
  if (s.size == 0 && s.archive_size == 0) {
    if (Status st = RemoveUploadedLog(ctx, log, 0, removed); !st) return st;
    return removed ? Status{} : SetAside(log);
  }
  if (detail::UploadConfigured(c) && (names_object || managed)) {
    Status up = managed ? UploadManaged(ctx, upload, s, state)
                        : UploadObject(ctx, c, s, ChooseObjectKey(c, state, s.size, false));
    if (up) {
      if (Status st = RemoveUploadedLog(ctx, log, s.size, removed); !st) return st;
      if (removed) return {};
    }
  }
  return SetAside(log);
}

}  // namespace

Status ResetFromEnv() {
  if (!detail::InCloudSandbox()) return {};
  auto ctx =
      context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
  Config c = ConfigFromEnv();
  detail::NormalizeConfig(c);
  auto held = detail::LockUpload(ctx, c.state_path);
  if (!held) return held.error();
  if (Status st = PreserveExistingLogLocked(ctx, c); !st) return st;
  std::error_code ec;
  if (!fs::remove(c.state_path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return errors::Errorf("remove upload state {}: {}", c.state_path, ec.message());
  }
  return {};
}

}  // namespace wispen::hookhandler::cloudshuttle
