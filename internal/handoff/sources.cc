#include "internal/handoff/sources.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/handoff/text.h"
#include "lib/sys/sys.h"

namespace wispen::handoff {

// ---- dispatch ----

namespace {
const Source* FirstOf(const SourceList& sources, const std::string& harness) {
  for (const auto& s : sources) {
    if (s->Harness() == harness) return s.get();
  }
  return nullptr;
}
}  // namespace

Result<EventList> ReadEvents(const SourceList& sources, const Session& s) {
  const Source* src = FirstOf(sources, s.Harness);
  if (!src) return errors::Errorf("no session store for {}", s.Harness);
  const auto* es = dynamic_cast<const EventSource*>(src);
  if (!es) return errors::Errorf("{} sessions cannot be read back", s.Harness);
  return es->Events(s);
}

Result<EventList> BriefEvents(const SourceList& sources, const Session& s) {
  if (const auto* b = dynamic_cast<const BriefEventSource*>(FirstOf(sources, s.Harness))) {
    return b->BriefEvents(s);
  }
  return ReadEvents(sources, s);
}

Result<AlternateEventSource::Alternate> AlternateEvents(const SourceList& sources,
                                                        const Session& s) {
  if (const auto* a = dynamic_cast<const AlternateEventSource*>(FirstOf(sources, s.Harness))) {
    return a->AlternateEvents(s);
  }
  return AlternateEventSource::Alternate{};
}

Error errSessionGone(const Session& s) {
  return Error::FromErrno(0,
                          fmt::format("{}: {} session {} is no longer in its store",
                                      ErrSessionNotFound.text, s.Harness, s.ID),
                          &ErrSessionNotFound);
}

Time unixMS(int64_t ms) {
  if (ms <= 0) return Time{};
  Time t;
  t.unix_seconds = ms / 1000;
  t.nanos = static_cast<int32_t>(ms % 1000) * 1000000;
  t.offset_seconds = 0;
  return t;
}

// ---- bounded head scanning ----

bool BoundedReader::Fill() {
  if (eof || failed) return false;
  if (pos >= buf.size()) {
    buf.clear();
    pos = 0;
  }
  if (limit <= 0) {
    eof = true;
    return false;
  }
  constexpr size_t kChunk = 65536;
  size_t want = static_cast<size_t>(std::min<int64_t>(limit, kChunk));
  size_t old = buf.size();
  buf.resize(old + want);
  ssize_t n;
  do {
    n = ::read(fd, buf.data() + old, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf.resize(old);
    failed = true;
    return false;
  }
  buf.resize(old + static_cast<size_t>(n));
  limit -= n;
  if (n == 0) {
    eof = true;
    return false;
  }
  return true;
}

std::string readBoundedLine(BoundedReader& r, int64_t bound, bool* ended) {
  std::string line;
  bool over = false;
  *ended = false;
  while (true) {
    if (r.pos >= r.buf.size() && !r.Fill()) {
      *ended = true;  // end of input or a read failure
      break;
    }
    size_t nl = r.buf.find('\n', r.pos);
    size_t stop = nl == std::string::npos ? r.buf.size() : nl + 1;
    if (!over) {
      line.append(r.buf, r.pos, stop - r.pos);
      if (static_cast<int64_t>(line.size()) > bound) {
        over = true;
        line.clear();
        line.shrink_to_fit();
      }
    }
    r.pos = stop;
    if (nl != std::string::npos) break;
  }
  if (over) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void scanHeadLines(const std::string& path, int64_t bound,
                   const std::function<bool(const std::string&)>& visit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  constexpr int64_t kHeadLimit = 4 * 1024 * 1024;
  BoundedReader r;
  r.fd = fd;
  r.limit = bound > kHeadLimit ? bound + kHeadLimit : kHeadLimit;
  for (int i = 0; i < 64; ++i) {
    bool ended = false;
    std::string line = readBoundedLine(r, bound, &ended);
    if (!line.empty() && visit(line)) return;
    if (ended) return;
  }
}

void scanHead(const std::string& path, const std::function<bool(const std::string&)>& visit) {
  scanHeadLines(path, 1024 * 1024, visit);
}

}  // namespace wispen::handoff
