#include "runtimes/dsh/store/store.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/gfloat.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "runtimes/dsh/store/dshsession_detail.h"

namespace wispen::dshsession {
namespace {

using json::Value;

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

using detail::Blank;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int64_t TruncToInt64(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

// A decimal number as a float parser reads one (no hex forms); nullopt when
// the whole text is not one.
std::optional<double> ParseNumber(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

// ---- Lines ----

// Splits the bytes pushed into it into lines, holding at most kMaxLineBytes
// of one line. Each complete line goes to `line` with its number and text
// (null for an over-long line, whose bytes were dropped); false stops.
class LineReader {
 public:
  using LineFunc = std::function<bool(int64_t, std::string*)>;
  LineReader(ReadStats* stats, LineFunc line) : stats_(stats), line_(std::move(line)) {}

  // False once the callback asked to stop.
  bool Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      if (stopped_) return false;
      const size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (!too_long_) {
        if (static_cast<int64_t>(cur_.size() + piece.size()) + 1 > kMaxLineBytes) {
          too_long_ = true;
          std::string().swap(cur_);
        } else {
          cur_.append(piece);
        }
      }
      if (nl != std::string_view::npos) {
        started_ = false;
        Finish();
      } else {
        started_ = true;
      }
    }
    return !stopped_;
  }

  // The end of the content: an unfinished line is not decoded.
  void End() {
    if (stopped_) return;
    if (started_ || !cur_.empty() || too_long_) stats_->PartialTail = true;
  }

 private:
  void Finish() {
    ++stats_->Lines;
    bool go;
    if (too_long_) {
      too_long_ = false;
      go = line_(stats_->Lines, nullptr);
    } else {
      if (!cur_.empty() && cur_.back() == '\r') cur_.pop_back();
      go = line_(stats_->Lines, &cur_);
    }
    cur_.clear();
    if (!go) stopped_ = true;
  }

  ReadStats* stats_;
  LineFunc line_;
  std::string cur_;
  bool too_long_ = false;
  bool started_ = false;
  bool stopped_ = false;
};

Status ReadFailed(int err) { return sys::ErrnoError(err, "read"); }

Status ScanPlain(int fd, int64_t limit, LineReader& reader) {
  std::string buf(kReadBufferBytes, '\0');
  int64_t offset = 0;
  while (offset < limit) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - offset));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailed(errno);
    }
    if (n == 0) break;
    offset += n;
    if (!reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) return {};
  }
  reader.End();
  return {};
}

// Reads exactly `n` bytes at `offset` into `out`; false when the file is
// shorter or unreadable.
bool ReadAt(int fd, int64_t offset, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t LE32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The end offset of the frame that starts at `start`, found by walking its
// header and block headers; nullopt when the frame is incomplete or its
// headers cannot be read as a frame.
std::optional<int64_t> FrameEnd(int fd, int64_t start, int64_t size) {
  unsigned char h[8];
  if (start + 8 > size || !ReadAt(fd, start, h, 8)) return std::nullopt;
  const uint32_t magic = LE32(h);
  if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
    const int64_t end = start + 8 + static_cast<int64_t>(LE32(h + 4));
    return end <= size ? std::optional<int64_t>(end) : std::nullopt;
  }
  if (magic != 0xFD2FB528u) return std::nullopt;
  const unsigned fhd = h[4];
  const unsigned fcs = fhd >> 6;
  const bool single = (fhd >> 5) & 1;
  const bool checksum = (fhd >> 2) & 1;
  constexpr int kDictBytes[] = {0, 1, 2, 4};
  int64_t pos = start + 5 + (single ? 0 : 1) + kDictBytes[fhd & 3] +
                (fcs == 0 ? (single ? 1 : 0) : (1 << fcs));
  for (;;) {
    unsigned char b[3];
    if (pos + 3 > size || !ReadAt(fd, pos, b, 3)) return std::nullopt;
    const uint32_t bh = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16;
    const unsigned type = (bh >> 1) & 3;
    if (type == 3) return std::nullopt;
    pos += 3 + (type == 1 ? 1 : static_cast<int64_t>(bh >> 3));
    if (bh & 1) break;
  }
  if (checksum) pos += 4;
  if (pos > size) return std::nullopt;
  return pos;
}

// Decompressed output of one frame is held until the frame ends (so a torn
// frame adds nothing), up to this much; a larger frame feeds as it goes.
constexpr size_t kFrameHoldBytes = 4 << 20;

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Streams the frames of a compressed log into `reader`. Frames follow one
// another (white space between them is passed over); a skippable frame is
// stepped over. A frame that fails or ends early is torn when it is the last
// one (PartialFrame, reading stops), and fails the read when another frame
// follows it.
Status ScanZstd(int fd, int64_t size, LineReader& reader, ReadStats* stats) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return errors::New("create zstd decoder");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 28);
  std::string inbuf(kReadBufferBytes, '\0');
  std::string outbuf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{inbuf.data(), 0, 0};
  int64_t base = 0;  // file offset of inbuf[0]
  int64_t next = 0;  // file offset of the next read
  bool in_frame = false;
  bool more_out = false;
  int64_t frame_start = 0;
  int64_t total = 0;
  std::string held;
  auto torn = [&] {
    stats->PartialFrame = true;
    stats->PartialTail = true;
  };
  for (;;) {
    if (in.pos == in.size && !more_out) {
      ssize_t n = ::pread(fd, inbuf.data(), inbuf.size(), next);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ReadFailed(errno);
      }
      if (n == 0) break;
      base = next;
      next += n;
      in = ZSTD_inBuffer{inbuf.data(), static_cast<size_t>(n), 0};
    }
    if (!in_frame) {
      while (in.pos < in.size && Space(inbuf[in.pos])) ++in.pos;
      if (in.pos == in.size) continue;
      in_frame = true;
      frame_start = base + static_cast<int64_t>(in.pos);
    }
    ZSTD_outBuffer out{outbuf.data(), outbuf.size(), 0};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(ret)) {
      if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge) {
        return Error(ErrSizeLimit);
      }
      auto end = FrameEnd(fd, frame_start, size);
      if (!end || *end >= size) {
        torn();
        return {};
      }
      return errors::Wrap(errors::New(ZSTD_getErrorName(ret)), "decode DeepSeek zstd frame");
    }
    total += static_cast<int64_t>(out.pos);
    if (total > kMaxDecompressedBytes) return Error(ErrSizeLimit);
    held.append(outbuf.data(), out.pos);
    more_out = out.pos == out.size;
    if (ret == 0) {
      in_frame = false;
      more_out = false;
    }
    if (ret == 0 || held.size() > kFrameHoldBytes) {
      const bool go = reader.Feed(held);
      held.clear();
      if (!go) return {};
    }
  }
  if (in_frame) {
    torn();
    return {};
  }
  reader.End();
  return {};
}

}  // namespace

// ---- Value readers ----

std::pair<int64_t, bool> int64Value(const Value* v) {
  if (v == nullptr) return {0, false};
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (!d) return {0, false};
    return {TruncToInt64(*d), *d >= 0};
  }
  if (v->is_string()) {
    std::string_view t = sys::TrimSpace(v->text());
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int64_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return {0, false};
    return {n, n >= 0};
  }
  return {0, false};
}

bool boolValue(const Value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->AsBool();
  if (v->is_string()) return sys::EqualFold(v->text(), "true") || sys::EqualFold(v->text(), "error");
  return false;
}

const Value* objectMember(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Value* messageObject(const Value* payload) {
  const Value* m = objectMember(payload, "message");
  return m != nullptr ? m : payload;
}

std::string userMessageText(const Value* payload) {
  const Value* m = messageObject(payload);
  if (m == nullptr || !m->is_object()) return "";
  for (std::string_view key : {"text", "content", "message"}) {
    if (const Value* v = m->Find(key)) return textValue(v);
  }
  return "";
}

bool userMessageFromPerson(const Value* payload) {
  const std::string kind = firstString(objectMember(messageObject(payload), "source"), {"kind"});
  return kind.empty() || kind == "user";
}

std::string requestHeaderModel(const Value* payload) {
  return firstString(objectMember(objectMember(payload, "header"), "config"), {"model"});
}

// ---- Records ----

namespace detail {

std::pair<bool, bool> classifySessionFile(std::string_view name) {
  static const auto* re = new regex::Regex(
      *regex::Regex::Compile(R"(^session(?:\.v[0-9]+)?\.jsonl(?:\.zstd)?$)"));
  if (!re->MatchString(name)) return {false, false};
  return {name.ends_with(".zstd"), true};
}

int64_t timeMS(const Value* v) {
  if (v == nullptr) return 0;
  auto scale = [](double d) -> int64_t {
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d < 1e12) return TruncToInt64(d * 1000);
    return TruncToInt64(d);
  };
  if (v->is_number()) {
    auto d = v->AsDouble();
    return d ? scale(*d) : 0;
  }
  if (!v->is_string()) return 0;
  const std::string_view t = sys::TrimSpace(v->text());
  if (auto d = ParseNumber(t)) return scale(*d);
  if (auto tp = sys::ParseRFC3339(t)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp->time_since_epoch()).count();
  }
  return 0;
}

Result<Record> decodeRecord(std::string_view line, int64_t number) {
  auto parsed = json::Parse(line);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return errors::Errorf("json: cannot unmarshal {} into a dsh record",
                          parsed->is_array() ? "array" : "a non-object value");
  }
  const Value* type = parsed->Find("type");
  if (type != nullptr && !type->is_string() && !type->is_null()) {
    return errors::New("json: cannot unmarshal the dsh record type: not a string");
  }
  Record r;
  r.Kind = type != nullptr && type->is_string() ? type->text() : "";
  if (Blank(r.Kind)) return errors::New("dsh record type is empty");
  const Value* data = parsed->Find("data");
  if (data != nullptr && !data->is_null()) {
    if (!data->is_object()) {
      return errors::Wrap(errors::New("json: cannot unmarshal a non-object value into the payload"),
                          "decode dsh record data");
    }
    r.Data = *data;
  } else if (r.Kind == "session") {
    r.Data = *parsed;
    r.Data.Erase("type");
  } else {
    r.Data = Value::Object();
  }
  r.TimeMS = timeMS(parsed->Find("time"));
  if (r.TimeMS <= 0) r.TimeMS = timeMS(parsed->Find("createdAt"));
  if (r.TimeMS < 0) r.TimeMS = 0;
  const Value* surface = parsed->Find("surfaceOp");
  r.SurfaceReplace = surface != nullptr && surface->is_object();
  r.Raw = std::string(line);
  r.Line = number;
  return r;
}

}  // namespace detail

// ---- Store ----

Result<std::string> DefaultDSHHome() {
  std::string env(sys::TrimSpace(sys::GetenvOr("DSH_HOME")));
  if (!env.empty()) return env;
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  if (Blank(*home)) return errors::Errorf("home directory is empty");
  return Join(*home, ".dsh");
}

Result<Store> NewStore(const std::string& home) {
  std::string d(sys::TrimSpace(home));
  if (d.empty()) {
    auto def = DefaultDSHHome();
    if (!def) return def.error();
    d = *def;
  }
  Store s;
  s.DSHHome = d;
  s.SessionsDir = Join(d, "sessions");
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(SessionsDir);
  return st && st->IsDir();
}

Status Store::Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats,
                   const LineFilter& filter) const {
  // A FIFO or device named like a log would block or never end.
  auto f = sessionfs::OpenRegular(ref.Path);
  if (!f) return f.error();
  auto info = f->Stat();
  if (!info) return info.error();
  LineReader reader(stats, [&](int64_t n, std::string* text) {
    if (text == nullptr) {
      ++stats->MalformedLines;
      if (!stats->FirstError) {
        stats->FirstError = errors::Errorf("dsh session line exceeds {} bytes", kMaxLineBytes);
      }
      return true;
    }
    if (Blank(*text)) return true;
    if (filter && !filter(*text)) return true;
    auto rec = detail::decodeRecord(*text, n);
    if (!rec) {
      ++stats->MalformedLines;
      if (!stats->FirstError) stats->FirstError = rec.error();
      return true;
    }
    ++stats->Records;
    return sink(std::move(*rec));
  });
  Status s = ref.Compressed ? ScanZstd(f->fd.get(), info->size, reader, stats)
                            : ScanPlain(f->fd.get(), info->size, reader);
  if (!s) {
    if (errors::Is(s.error(), ErrSizeLimit)) return s;
    if (s.error().Message().starts_with("decode DeepSeek zstd frame")) return s;
    return errors::Wrap(s.error(), "read {}", ref.Path);
  }
  return {};
}

Result<std::vector<Record>> Store::Read(const SessionRef& ref, ReadStats* stats) const {
  return sessionfs::Gather<Record>([&](const auto& sink) { return Scan(ref, sink, stats); });
}

std::optional<SessionMeta> ReadMeta(const Store& store, const SessionRef& ref) {
  SessionMeta m;
  ReadStats stats;
  Status s = store.Scan(
      ref,
      [&](Record&& rec) {
        const Value* d = &rec.Data;
        if (rec.Kind == "session") {
          m.ID = firstString(d, {"id", "sessionId", "session_id"});
          m.CWD = firstString(d, {"cwd", "workingDirectory", "working_directory"});
          m.ParentSessionID = firstString(d, {"parentSession", "parent_session", "parentSessionId"});
          m.Origin = firstString(d, {"origin"});
        } else if (rec.Kind == "user/message") {
          if (m.FirstPrompt.empty() && userMessageFromPerson(d)) {
            m.FirstPrompt = std::string(sys::TrimSpace(userMessageText(d)));
          }
        } else if (rec.Kind == "session/title") {
          m.Title = firstString(d, {"title"});
        } else if (rec.Kind == "request/header") {
          m.Model = requestHeaderModel(d);
        }
        return m.ID.empty() || m.CWD.empty() || m.Title.empty() || m.Model.empty();
      },
      &stats,
      // Only the kinds that carry header facts are decoded.
      [](std::string_view line) {
        return line.find("session") != std::string_view::npos ||
               line.find("user/message") != std::string_view::npos ||
               line.find("request/header") != std::string_view::npos;
      });
  if (!s) return std::nullopt;
  if (m.ID.empty() && m.CWD.empty() && m.ParentSessionID.empty() && m.Origin.empty() &&
      m.Title.empty() && m.FirstPrompt.empty() && m.Model.empty()) {
    return std::nullopt;
  }
  return m;
}

Result<std::vector<SessionRef>> Store::List() const {
  struct Candidate {
    std::string dir, path;
    bool compressed = false;
  };
  std::vector<std::string> order;  // folders in the order their first log was met
  std::map<std::string, Candidate> by_dir;
  int64_t folders = 0;
  int64_t files = 0;
  Status walked = sessionfs::WalkDir(
      SessionsDir, [&](const std::string& path, const sessionfs::DirEntry* e, const Error* err) -> Status {
        // The sessions folder that cannot be opened fails the listing;
        // any later error is passed over.
        if (e == nullptr) return err != nullptr ? *err : Status{};
        if (err != nullptr) return {};
        if (e->IsDir()) {
          if (++folders > kMaxListFolders) return Error(sessionfs::ErrSkipDir);
          return {};
        }
        if (++files > kMaxListFiles) return Error(sessionfs::ErrSkipAll);
        if (!S_ISREG(e->type)) return {};
        auto [compressed, matches] = detail::classifySessionFile(e->name);
        if (!matches) return {};
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
        auto it = by_dir.find(dir);
        if (it == by_dir.end()) {
          order.push_back(dir);
          by_dir[dir] = Candidate{dir, path, compressed};
        } else if (compressed || !it->second.compressed) {
          it->second = Candidate{dir, path, compressed};
        }
        return {};
      });
  std::vector<SessionRef> refs;
  if (!walked) {
    if (errors::Is(walked.error(), sys::ErrNotExist)) return refs;
    return errors::Wrap(walked.error(), "read DeepSeek sessions directory");
  }
  for (const std::string& dir : order) {
    const Candidate& c = by_dir[dir];
    auto info = sessionfs::Stat(c.path);
    if (!info || info->IsDir()) continue;
    SessionRef ref;
    const size_t slash = c.dir.rfind('/');
    ref.ID = slash == std::string::npos ? c.dir : c.dir.substr(slash + 1);
    ref.Path = c.path;
    ref.Dir = c.dir;
    ref.DSHHome = DSHHome;
    ref.ModTimeUnixMS = info->ModTimeUnixMS();
    ref.SizeBytes = info->size;
    ref.Compressed = c.compressed;
    ref.Meta = ReadMeta(*this, ref);
    if (ref.Meta && !Blank(ref.Meta->ID)) ref.ID = ref.Meta->ID;
    refs.push_back(std::move(ref));
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::Path);
  return refs;
}

}  // namespace wispen::dshsession
