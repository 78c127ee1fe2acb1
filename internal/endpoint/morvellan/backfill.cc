#include "internal/endpoint/morvellan/backfill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include <fmt/core.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::morvellan {

namespace vc = vectorcheckpoint;

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kWriteBuffer = 1 << 20;

struct ParsedLine {
  std::string timestamp, harness, method, session;
};

std::optional<ParsedLine> ParseLine(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  ParsedLine p;
  auto text = [](const json::Value* v) { return v && v->is_string() ? v->text() : std::string(); };
  p.timestamp = text(doc->Find("timestamp"));
  if (const json::Value* h = doc->Find("harness"); h && h->is_object()) {
    p.harness = text(h->Find("name"));
    p.method = text(h->Find("collection_method"));
  }
  if (const json::Value* s = doc->Find("session"); s && s->is_object()) p.session = text(s->Find("id"));
  return p;
}

std::optional<std::string> KeyOf(const ParsedLine& p) {
  if (p.session.empty()) return std::nullopt;
  return p.harness + std::string(1, '\0') + p.session;
}

Status WriteAll(int fd, std::string_view bytes, const fs::path& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "write", name);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The backfill file being written: buffered, counting lines, bytes and
// distinct sessions.
class stagedWriter {
 public:
  stagedWriter(int fd, fs::path name) : fd_(fd), name_(std::move(name)) { buf_.reserve(kWriteBuffer); }
  Status Line(std::string_view line, const std::optional<std::string>& key) {
    buf_.append(line);
    buf_.push_back('\n');
    ++lines_;
    bytes_ += static_cast<int64_t>(line.size()) + 1;
    if (key) sessions_.insert(*key);
    if (buf_.size() >= kWriteBuffer) return Flush();
    return {};
  }
  Status Flush() {
    Status st = WriteAll(fd_, buf_, name_);
    buf_.clear();
    return st;
  }
  int64_t lines() const { return lines_; }
  int64_t bytes() const { return bytes_; }
  int64_t sessions() const { return static_cast<int64_t>(sessions_.size()); }

 private:
  int fd_;
  fs::path name_;
  std::string buf_;
  int64_t lines_ = 0, bytes_ = 0;
  std::set<std::string> sessions_;
};

// The session backfill within its budget: the newest lines that fit.
class historyLines {
 public:
  explicit historyLines(int64_t budget) : budget_(budget) {}
  void add(std::string line, std::optional<std::string> key) {
    bytes_ += static_cast<int64_t>(line.size()) + 1;
    lines_.push_back({std::move(line), std::move(key)});
    while (budget_ > 0 && bytes_ > budget_ && first_ < lines_.size()) {
      bytes_ -= static_cast<int64_t>(lines_[first_].line.size()) + 1;
      lines_[first_] = {};
      ++first_;
      trimmed_ = true;
    }
    if (first_ > lines_.size() / 2) {
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }
  bool trimmed() const { return trimmed_; }
  template <class F>
  Status each(F&& f) const {
    for (size_t i = first_; i < lines_.size(); ++i) {
      if (Status st = f(lines_[i].line, lines_[i].key); !st) return st;
    }
    return {};
  }

 private:
  struct keptLine {
    std::string line;
    std::optional<std::string> key;
  };
  int64_t budget_;
  std::vector<keptLine> lines_;
  size_t first_ = 0;
  int64_t bytes_ = 0;
  bool trimmed_ = false;
};

}  // namespace

std::string BackfillResultJSON(const BackfillResult& r) {
  std::string out = "{\"path\":";
  json::AppendQuoted(out, r.Path);
  out += fmt::format(",\"events\":{},\"bytes\":{},\"sessions\":{}", r.Events, r.Bytes, r.Sessions);
  if (r.Trimmed) out += ",\"trimmed\":true";
  return out + "}";
}

std::optional<std::string> lineSession(std::string_view line) {
  auto p = ParseLine(line);
  if (!p) return std::nullopt;
  return KeyOf(*p);
}

std::pair<std::optional<std::string>, bool> historyLine(std::string_view line,
                                                        std::chrono::system_clock::time_point since) {
  if (line.find("\"poll\"") == std::string_view::npos) return {std::nullopt, false};
  auto p = ParseLine(line);
  if (!p || p->method != "poll") return {std::nullopt, false};
  if (since != std::chrono::system_clock::time_point{}) {
    auto t = morvellanobserve::ParseTimestamp(p->timestamp);
    if (!t || t->ToTimePoint() < since) return {std::nullopt, false};
  }
  return {KeyOf(*p), true};
}

Status eachLine(int fd, int64_t from, int64_t to, const fs::path& name,
                const std::function<Status(std::string_view)>& fn, LineStats& stats) {
  std::string pending;
  bool skipping = false;  // inside a line already known to be too long
  std::vector<char> buf(kReadChunk);
  // Ends the line in `pending` (at a newline or at the end of the range).
  auto finish = [&]() -> Status {
    if (skipping) {
      skipping = false;
      pending.clear();
      return {};
    }
    std::string_view line = pending;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Status st;
    if (line.size() > kMaxBackfillLine) {
      ++stats.too_long;
    } else if (!line.empty()) {
      st = fn(line);
    }
    pending.clear();
    return st;
  };
  int64_t off = from;
  while (to < 0 || off < to) {
    size_t want = buf.size();
    if (to >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), to - off));
    const ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", name);
    }
    if (n == 0) break;
    off += n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (!skipping) {
        pending.append(chunk.substr(0, nl));
        // One byte more than the limit may still be the carriage return.
        if (pending.size() > kMaxBackfillLine + 1) {
          ++stats.too_long;
          skipping = true;
          pending.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      if (Status st = finish(); !st) return st;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (skipping || !pending.empty()) return finish();
  return {};
}

Status scanLines(const fs::path& log_path, const vc::File& file, int64_t from, int64_t to,
                 const std::function<Status(std::string_view)>& fn, LineStats& stats) {
  auto fd = vc::Open(log_path, file);
  if (!fd) return fd.error();
  if (!*fd) return {};
  return eachLine(fd->get(), from, to, file.Path, fn, stats);
}

Status RemoveBackfill(const fs::path& log_path) {
  if (log_path.empty()) return {};
  const std::string path = siempack::BackfillLogPath(log_path.string());
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return sys::ErrnoError(errno, "remove", path);
}

Result<BackfillResult> stageConnection(const fs::path& log_path, const std::vector<vc::File>& files,
                                       const forwardLedger* ledger,
                                       const std::optional<fs::path>& lines_path,
                                       const std::optional<BackfillOptions>& options,
                                       cli::Writer* messages) {
  if (log_path.empty()) return errors::New("runtime log path is required");
  const fs::path target = siempack::BackfillLogPath(log_path.string());
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (Status st = sys::MkdirAll(dir, 0755); !st) return st.error();
  std::string tmpl = (dir / ".cloud-backfill.jsonl.XXXXXX").string();
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return sys::ErrnoError(errno, "create", tmpl);
  const fs::path tmp = tmpl;
  struct Cleanup {
    int fd;
    fs::path path;
    bool done = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{raw, tmp};
  if (::fchmod(raw, 0600) != 0) return sys::ErrnoError(errno, "chmod", tmp);
  atomicfile::Step("created", target);

  stagedWriter w(raw, tmp);
  LineStats stats;
  auto unconfirmed = [&](std::string_view line) { return w.Line(line, lineSession(line)); };
  if (lines_path) {
    sys::Fd lf(::open(lines_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!lf) return sys::ErrnoError(errno, "open", *lines_path);
    if (Status st = eachLine(lf.get(), 0, -1, *lines_path, unconfirmed, stats); !st) {
      return st.error();
    }
  }
  std::map<uint64_t, ledgerFile> entries;
  if (ledger) {
    for (const ledgerFile& e : ledger->Runtime) entries[e.Checksum] = e;
  }
  historyLines history(options ? options->MaxBytes : 0);
  for (const vc::File& f : files) {
    int64_t covered = 0;
    if (auto it = entries.find(f.Checksum); it != entries.end()) {
      const int64_t m = std::min(f.End, it->second.End);
      if (it->second.Confirmed < m) {
        if (Status st = scanLines(log_path, f, it->second.Confirmed, m, unconfirmed, stats); !st) {
          return st.error();
        }
      }
      covered = it->second.End;
    }
    if (options && covered < f.End) {
      const auto since = options->Since;
      auto offer = [&](std::string_view line) -> Status {
        auto [key, take] = historyLine(line, since);
        if (take) history.add(std::string(line), std::move(key));
        return {};
      };
      if (Status st = scanLines(log_path, f, covered, f.End, offer, stats); !st) {
        return st.error();
      }
    }
  }
  if (Status st = history.each([&](const std::string& line, const std::optional<std::string>& key) {
        return w.Line(line, key);
      });
      !st) {
    return st.error();
  }
  if (stats.too_long > 0 && messages) {
    messages->Write(fmt::format("Session backfill: skipped {} line(s) longer than {} bytes\n",
                                stats.too_long, kMaxBackfillLine));
  }
  BackfillResult r;
  r.Path = target.string();
  r.Trimmed = history.trimmed();
  if (w.lines() == 0) {
    if (Status st = RemoveBackfill(log_path); !st) return st.error();
    return r;
  }
  if (Status st = w.Flush(); !st) return st.error();
  atomicfile::Step("written", target);
  if (::fsync(raw) != 0) return sys::ErrnoError(errno, "sync", tmp);
  atomicfile::Step("synced", target);
  cleanup.fd = -1;
  if (::close(raw) != 0) return sys::ErrnoError(errno, "close", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "rename " + tmp.string(), target),
                        "stage the session backfill");
  }
  cleanup.done = true;
  atomicfile::Step("renamed", target);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  atomicfile::Step("flushed", target);
  r.Events = w.lines();
  r.Bytes = w.bytes();
  r.Sessions = w.sessions();
  return r;
}

}  // namespace wispen::endpoint::morvellan
