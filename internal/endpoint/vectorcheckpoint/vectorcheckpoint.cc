#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/core.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/writer/retention.h"
#include "lib/civil/civil.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::vectorcheckpoint {

namespace {

constexpr uint64_t kPoly = 0x42F0E1EBA9EA3693ULL;
constexpr int64_t kTailChunk = 65536;
constexpr size_t kReadBuffer = 4096;
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i << 56;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & (1ULL << 63)) ? (crc << 1) ^ kPoly : crc << 1;
    }
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint64_t, 256> kTable = MakeTable();

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  return civil::RFC3339(t, civil::Fraction::kTrimmed);
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// pread until `len` bytes or the end of the file.
Result<size_t> ReadAt(int fd, char* buf, size_t len, int64_t off, const fs::path& name) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, len - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", name);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

uint64_t crc64Checksum(std::string_view bytes, uint64_t crc) {
  for (unsigned char b : bytes) crc = kTable[((crc >> 56) ^ b) & 0xff] ^ (crc << 8);
  return crc;
}

std::string EncodeOrigin(const Origin& origin) {
  std::string out = "{\"log_path\":";
  json::AppendQuoted(out, origin.LogPath);
  out += ",\"starts\":{";
  // Member names in ascending byte order of their decimal text.
  std::map<std::string, int64_t> ordered;
  for (const auto& [k, v] : origin.Starts) ordered[std::to_string(k)] = v;
  bool first = true;
  for (const auto& [k, v] : ordered) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':' + std::to_string(v);
  }
  return out + "}}";
}

Result<Origin> DecodeOrigin(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return errors::New("an origin is a JSON object");
  Origin o;
  if (const json::Value* lp = doc->Find("log_path"); lp && !lp->is_null()) {
    if (!lp->is_string()) return errors::New("origin log_path is not a text");
    o.LogPath = lp->text();
  }
  if (const json::Value* starts = doc->Find("starts"); starts && !starts->is_null()) {
    if (!starts->is_object()) return errors::New("origin starts is not an object");
    for (const auto& m : starts->members()) {
      auto k = ParseU64(m.key);
      auto v = m.value.AsInt64();
      if (!k) return errors::Errorf("origin start {:?} is not a checksum", m.key);
      if (!v) return errors::Errorf("origin start of {} is not a whole number", m.key);
      o.Starts[*k] = *v;
    }
  }
  return o;
}

Fingerprint Checkpoint::Decode() const {
  Fingerprint fp;
  auto v = json::Parse(FingerprintJSON);
  if (!v || !v->is_object()) return fp;
  if (const json::Value* c = v->Find("first_lines_checksum"); c && c->is_number()) {
    if (auto n = c->AsUint64()) fp.Checksum = *n;
  }
  if (const json::Value* d = v->Find("dev_inode"); d && d->is_array() && d->items().size() == 2) {
    auto a = d->items()[0].AsUint64(), b = d->items()[1].AsUint64();
    if (a && b) fp.DevInode = std::pair{*a, *b};
  }
  return fp;
}

fs::path Path(const fs::path& data_dir, std::string_view source) {
  return data_dir / std::string(source) / "checkpoints.json";
}

Result<std::vector<Checkpoint>> DecodeList(const json::Value& list) {
  std::vector<Checkpoint> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return errors::New("checkpoints is not a list");
  for (const json::Value& e : list.items()) {
    if (!e.is_object()) return errors::New("a checkpoint is not an object");
    Checkpoint cp;
    if (const json::Value* fp = e.Find("fingerprint")) cp.FingerprintJSON = fp->raw();
    if (cp.FingerprintJSON.empty()) cp.FingerprintJSON = "null";
    if (const json::Value* p = e.Find("position"); p && !p->is_null()) {
      auto n = p->AsInt64();
      if (!n) return errors::New("a checkpoint position is not a whole number");
      cp.Position = *n;
    }
    if (const json::Value* m = e.Find("modified"); m && !m->is_null()) {
      if (!m->is_string() || !sys::ParseRFC3339(m->text())) {
        return errors::New("a checkpoint's modified time is not an RFC 3339 time");
      }
      cp.Modified = m->text();
    }
    out.push_back(std::move(cp));
  }
  return out;
}

Result<std::vector<Checkpoint>> Read(const fs::path& data_dir, std::string_view source) {
  const fs::path path = Path(data_dir, source);
  auto bytes = sys::ReadRegularFile(path, 64 << 20);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::vector<Checkpoint>{};
    return bytes.error();
  }
  // "<sentinel>: <path>: <cause>", recognisable by the sentinel.
  auto bad = [&](const Error& cause) {
    return Error::FromErrno(
        0, fmt::format("{}: {}: {}", ErrCheckpointsUnreadable.text, path.string(), cause.Message()),
        &ErrCheckpointsUnreadable);
  };
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto doc = json::Parse(*bytes, opts);
  if (!doc) return bad(doc.error());
  if (!doc->is_object()) return bad(errors::New("not a JSON object"));
  const json::Value* list = doc->Find("checkpoints");
  if (!list) return std::vector<Checkpoint>{};
  auto out = DecodeList(*list);
  if (!out) return bad(out.error());
  return out;
}

std::string EncodeList(const std::vector<Checkpoint>& checkpoints) {
  std::string out = "[";
  for (size_t i = 0; i < checkpoints.size(); ++i) {
    const Checkpoint& c = checkpoints[i];
    if (i) out += ',';
    out += "{\"fingerprint\":";
    out += c.FingerprintJSON.empty() ? "null" : c.FingerprintJSON;
    out += ",\"position\":" + std::to_string(c.Position) + ",\"modified\":";
    json::AppendQuoted(out, c.Modified.empty() ? kZeroTime : std::string_view(c.Modified));
    out += '}';
  }
  return out + "]";
}

std::string Encode(const std::vector<Checkpoint>& checkpoints) {
  return "{\"version\":\"1\",\"checkpoints\":" + EncodeList(checkpoints) + "}";
}

Status Write(const fs::path& data_dir, std::string_view source,
             const std::vector<Checkpoint>& checkpoints) {
  const fs::path path = Path(data_dir, source);
  if (Status st = sys::MkdirAll(path.parent_path(), 0700); !st) return st;
  return atomicfile::Write(path, Encode(checkpoints), 0600);
}

std::map<uint64_t, int64_t> ByChecksum(const std::vector<Checkpoint>& checkpoints) {
  std::map<uint64_t, int64_t> out;
  for (const Checkpoint& c : checkpoints) {
    if (auto sum = c.Decode().Checksum) out[*sum] = c.Position;
  }
  return out;
}

Checkpoint AtChecksum(uint64_t checksum, int64_t position,
                      std::chrono::system_clock::time_point t) {
  Checkpoint c;
  c.FingerprintJSON = "{\"first_lines_checksum\":" + std::to_string(checksum) + "}";
  c.Position = position;
  // The zero time stays zero (written as Vector's zero time).
  if (t != std::chrono::system_clock::time_point{}) c.Modified = FormatUTC(t);
  return c;
}

Result<std::pair<uint64_t, uint64_t>> DevInode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino)};
}

Result<std::optional<uint64_t>> firstLineChecksum(int fd, const fs::path& name) {
  std::array<char, kReadBuffer> buf;
  uint64_t crc = 0;
  int64_t off = 0;
  while (off < kFingerprintBytes) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(buf.size(), kFingerprintBytes - off));
    auto n = ReadAt(fd, buf.data(), want, off, name);
    if (!n) return n.error();
    if (*n == 0) return std::optional<uint64_t>();
    const std::string_view chunk(buf.data(), *n);
    const size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      return std::optional<uint64_t>(crc64Checksum(chunk.substr(0, nl + 1), crc));
    }
    crc = crc64Checksum(chunk, crc);
    off += static_cast<int64_t>(*n);
  }
  return std::optional<uint64_t>();
}

Result<int64_t> lastLineEnd(int fd, int64_t size, const fs::path& name) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kTailChunk, std::max<int64_t>(size, 0))));
  int64_t end = size;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - kTailChunk);
    const size_t len = static_cast<size_t>(end - start);
    auto n = ReadAt(fd, buf.data(), len, start, name);
    if (!n) return n.error();
    const std::string_view chunk(buf.data(), *n);
    const size_t nl = chunk.rfind('\n');
    if (nl != std::string_view::npos) return start + static_cast<int64_t>(nl) + 1;
    end = start;
  }
  return int64_t{0};
}

namespace {

// Opens a file to read without following a final link or blocking on a FIFO;
// -1 with errno for a failure.
int OpenForReading(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace

Result<std::optional<File>> ReadFile(const fs::path& path) {
  sys::Fd fd(OpenForReading(path));
  if (!fd) {
    if (errno == ENOENT) return std::optional<File>();
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  // Only regular files carry log lines; anything else has no fingerprint.
  if (!S_ISREG(st.st_mode)) return std::optional<File>();
  auto sum = firstLineChecksum(fd.get(), path);
  if (!sum) return sum.error();
  if (!*sum) return std::optional<File>();
  auto end = lastLineEnd(fd.get(), st.st_size, path);
  if (!end) return end.error();
  return std::optional<File>(File{path.string(), **sum, *end, 0});
}

Result<std::vector<File>> RetainedFiles(const fs::path& log_path) {
  const std::vector<fs::path> names = runtimelog::writer::RetainedLogPaths(log_path);
  std::vector<File> out;
  for (size_t i = names.size(); i-- > 0;) {
    auto f = ReadFile(names[i]);
    if (!f) return f.error();
    if (!*f) continue;
    (*f)->Index = static_cast<int64_t>(i);
    out.push_back(std::move(**f));
  }
  return out;
}

Result<sys::Fd> Open(const fs::path& log_path, const File& file) {
  std::vector<fs::path> candidates = {fs::path(file.Path)};
  for (auto& p : runtimelog::writer::RetainedLogPaths(log_path)) candidates.push_back(std::move(p));
  for (const fs::path& p : candidates) {
    sys::Fd fd(OpenForReading(p));
    if (!fd) {
      if (errno == ENOENT) continue;
      return sys::ErrnoError(errno, "open", p);
    }
    auto sum = firstLineChecksum(fd.get(), p);
    if (!sum) return sum.error();
    if (*sum && **sum == file.Checksum) return fd;
  }
  return sys::Fd();
}

int64_t StartAtEnd(const File& f) { return f.End; }

Plan NewPlan(const std::string& log_path, const std::vector<File>& files,
             const std::vector<Checkpoint>& checkpoints, const std::optional<Origin>& origin,
             BeforeRule before) {
  Plan p;
  const bool applies = origin && origin->LogPath == log_path;
  p.originChanged = !applies;
  const std::map<uint64_t, int64_t> known = ByChecksum(checkpoints);
  Origin fresh{log_path, {}};
  for (const File& f : files) {
    int64_t pos = 0;
    if (auto it = known.find(f.Checksum); it != known.end()) {
      pos = std::min(f.End, it->second);
    } else {
      int64_t start = 0;
      if (applies) {
        auto s = origin->Starts.find(f.Checksum);
        start = s == origin->Starts.end() ? 0 : s->second;
      } else if (before) {
        start = before(f);
      }
      pos = std::min(f.End, start);
      if (pos > 0) p.seeds.push_back(AtChecksum(f.Checksum, pos, {}));
    }
    p.Positions.push_back(pos);
    fresh.Starts[f.Checksum] = pos;
  }
  p.Files = files;
  p.Origin = applies ? *origin : std::move(fresh);
  p.entries = checkpoints;
  p.logPath = log_path;
  p.origin = origin;
  p.before = std::move(before);
  return p;
}

Result<Plan> LoadPlan(const fs::path& data_dir, std::string_view source,
                      const std::string& log_path, const std::optional<Origin>& origin,
                      BeforeRule before) {
  auto files = RetainedFiles(log_path);
  if (!files) return files.error();
  auto read = Read(data_dir, source);
  bool corrupt = false;
  std::vector<Checkpoint> checkpoints;
  if (!read) {
    if (!errors::Is(read.error(), ErrCheckpointsUnreadable)) return read.error();
    corrupt = true;
  } else {
    checkpoints = std::move(*read);
  }
  Plan p = NewPlan(log_path, *files, checkpoints, origin, std::move(before));
  p.corrupt = corrupt;
  return p;
}

Result<Plan> Plan::Apply(const fs::path& data_dir, std::string_view source,
                         std::chrono::system_clock::time_point now) const {
  auto fresh = LoadPlan(data_dir, source, logPath, origin, before);
  if (!fresh) return fresh.error();
  if (fresh->RewritesCheckpoints()) {
    std::vector<Checkpoint> list;
    if (!fresh->corrupt) list = fresh->entries;
    const std::string modified = FormatUTC(now);
    for (Checkpoint seed : fresh->seeds) {
      seed.Modified = modified;
      list.push_back(std::move(seed));
    }
    if (Status st = Write(data_dir, source, list); !st) return st.error();
  }
  return fresh;
}

}  // namespace wispen::endpoint::vectorcheckpoint
