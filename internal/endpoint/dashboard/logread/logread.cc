#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/logread/logread_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "internal/runtimelog/writer/retention.h"
#include "lib/linechunks/linechunks.h"
#include "pkg/morvellanobserve/event/event_skim.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::endpoint::dashboard::logread {

using morvellanobserve::Event;

std::string MoveRecordID(const std::string& id, int by) {
  RecordID r = ParseRecordID(id);
  if (!r.ok || by == 0) return id;
  return EventSource{{}, r.archive + by}.LineID(r.line);
}

std::string EventSource::LineID(int64_t line) const {
  if (archive == 0) return fmt::format("line-{}", line);
  return fmt::format("archive-{}-line-{}", archive, line);
}

std::vector<EventSource> LogSources(const fs::path& log_path, int count) {
  std::vector<EventSource> out;
  out.push_back({log_path, 0});
  if (log_path.empty()) return out;
  auto paths = runtimelog::writer::RetainedPaths(log_path, count);
  for (size_t j = 1; j < paths.size(); ++j) {
    struct stat st {};
    if (::lstat(paths[j].c_str(), &st) == 0) out.push_back({paths[j], static_cast<int>(j)});
  }
  return out;
}

std::vector<EventSource> EventSources(const fs::path& log_path) { return LogSources(log_path, 5); }
std::vector<EventSource> RetainedSources(const fs::path& log_path) { return LogSources(log_path, 50); }

namespace {

// A decimal integer above 0 filling the whole text.
bool PositiveDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && out > 0;
}

}  // namespace

RecordID ParseRecordID(std::string_view text) {
  constexpr std::string_view kArchive = "archive-";
  constexpr std::string_view kLine = "line-";
  if (text.starts_with(kArchive)) {
    std::string_view rest = text.substr(kArchive.size());
    size_t cut = rest.find("-line-");
    if (cut == std::string_view::npos) return {};
    int64_t archive = 0, line = 0;
    if (!PositiveDecimal(rest.substr(0, cut), archive) || !PositiveDecimal(rest.substr(cut + 6), line))
      return {};
    if (archive > INT32_MAX) return {};
    return {static_cast<int>(archive), line, true};
  }
  if (text.starts_with(kLine)) {
    int64_t line = 0;
    if (!PositiveDecimal(text.substr(kLine.size()), line)) return {};
    return {0, line, true};
  }
  return {};
}

int WazuhLevel(std::string_view a) {
  if (a.empty()) return 0;
  if (a == "file.read" || a == "tool.invoked" || a == "file.modified" || a == "file.created" ||
      a == "tool.completed" ||
      a == "prompt.submitted" || a == "telemetry.disabled" || a == "telemetry.misconfigured")
    return 5;
  if (a == "command.executed" || a == "mcp.tool_invoked") return 7;
  if (a == "tool.failed") return 9;
  if (a == "policy.blocked" || a == "approval.denied") return 10;
  if (a == "endpoint.health_failed" || a == "endpoint.tamper_detected") return 12;
  return 3;
}

void FillDerived(EventRecord& record) {
  record.parsed = morvellanobserve::Time{};
  if (auto t = morvellanobserve::ParseTimestamp(record.event.timestamp)) record.parsed = *t;
  record.wazuh_level = WazuhLevel(record.event.event.action);
  record.has_parsed = true;
}

void NormalizeDashboardEvent(Event& event) { morvellanobserve::NormalizeTraceEvent(event); }

namespace {

int CompareInstant(const morvellanobserve::Time& a, const morvellanobserve::Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

}  // namespace

namespace {

bool OrderBefore(const morvellanobserve::Time& pa, uint64_t sa, std::string_view a, const morvellanobserve::Time& pb,
                 uint64_t sb, std::string_view b) {
  int c = CompareInstant(pa, pb);
  if (c != 0) return c < 0;
  if ((sa == 0) != (sb == 0)) return sa == 0;
  if (sa != 0 && sa != sb) return sa < sb;
  RecordID ia = ParseRecordID(a), ib = ParseRecordID(b);
  if (!ia.ok) ia = {};
  if (!ib.ok) ib = {};
  if (ia.archive == ib.archive) return ia.line < ib.line;
  return ia.archive > ib.archive;
}

}  // namespace

bool RecordBefore(const EventRecord& a, const EventRecord& b) {
  return OrderBefore(a.parsed, a.event.sequence, a.id, b.parsed, b.event.sequence, b.id);
}

RecordOrder OrderOf(const EventRecord& r) { return RecordOrder{r.parsed, r.event.sequence, r.id}; }

bool RecordBeforeOrder(const EventRecord& a, const RecordOrder& b) {
  return OrderBefore(a.parsed, a.event.sequence, a.id, b.parsed, b.sequence, b.id);
}

bool OrderBeforeRecord(const RecordOrder& a, const EventRecord& b) {
  return OrderBefore(a.parsed, a.sequence, a.id, b.parsed, b.event.sequence, b.id);
}

void SortRecords(std::vector<EventRecord>& records,
                 const std::function<bool(const EventRecord&, const EventRecord&)>& before) {
  // A record is large: sort positions, then put each record in its place by
  // following the permutation's cycles, moving each about once and asking
  // for no second array of records.
  const size_t n = records.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before(records[a], records[b]); });
  std::vector<bool> placed(n, false);
  for (size_t start = 0; start < n; ++start) {
    if (placed[start] || order[start] == start) {
      placed[start] = true;
      continue;
    }
    EventRecord held = std::move(records[start]);
    size_t at = start;
    for (;;) {
      size_t from = order[at];
      placed[at] = true;
      if (from == start) {
        records[at] = std::move(held);
        break;
      }
      records[at] = std::move(records[from]);
      at = from;
    }
  }
}

void SortRecordsAppendOrder(std::vector<EventRecord>& records) { SortRecords(records, RecordBefore); }

Result<sys::Fd> OpenLogFile(const fs::path& path, bool& missing) {
  missing = false;
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT) {
      missing = true;
      return sys::Fd();
    }
    return sys::ErrnoError(e, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("open {}: not a regular file", path.string());
  return fd;
}

namespace {

// The line splitter of ReadLines over any source of bytes: `read` fills up
// to n bytes and gives their count, 0 at the end or -1 with errno set.
// Lines are numbered from `number` + 1; `base` is the offset of the first
// byte read.
Status SplitLines(const std::function<ssize_t(char*, size_t)>& read, const fs::path& path, uint64_t base,
                  int64_t number, const std::function<Status(const Line&)>& each,
                  const std::function<void(int64_t)>& too_long) {
  std::string buf(kInitialBuffer, '\0');
  size_t start = 0, end = 0, scan = 0;
  bool skipping = false;
  auto deliver = [&](size_t from, size_t to) -> Status {
    if (to > from && buf[to - 1] == '\r') --to;
    return each(Line{std::string_view(buf.data() + from, to - from), ++number, base + from});
  };
  for (;;) {
    if (scan < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', end - scan));
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(nl - buf.data());
        if (skipping) {
          ++number;
          if (too_long) too_long(number);
          skipping = false;
        } else {
          auto st = deliver(start, at);
          if (!st) return st;
        }
        start = scan = at + 1;
        continue;
      }
      scan = end;
    }
    // No newline in what is held: the pending line is too long once it
    // holds the whole cap (it would need one more byte for its newline).
    if (!skipping && end - start >= kMaxLineBytes) skipping = true;
    if (skipping) {
      base += end;
      start = end = scan = 0;
    } else if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      base += start;
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLineBytes));
    ssize_t n = read(buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  if (skipping) {
    ++number;
    if (too_long) too_long(number);
  } else if (end > start) {
    if (end - start >= kMaxLineBytes) {
      ++number;
      if (too_long) too_long(number);
    } else {
      auto st = deliver(start, end);
      if (!st) return st;
    }
  }
  return {};
}

}  // namespace

Status ReadLines(int fd, const fs::path& path, const std::function<Status(const Line&)>& each,
                 const std::function<void(int64_t)>& too_long) {
  return SplitLines([fd](char* p, size_t n) { return ::read(fd, p, n); }, path, 0, 0, each, too_long);
}

Status ReadLinesRange(int fd, const fs::path& path, uint64_t from, uint64_t to, int64_t first_number,
                      const std::function<Status(const Line&)>& each,
                      const std::function<void(int64_t)>& too_long) {
  uint64_t at = from;
  auto read = [&](char* p, size_t n) -> ssize_t {
    if (at >= to) return 0;
    ssize_t got = ::pread(fd, p, static_cast<size_t>(std::min<uint64_t>(n, to - at)), static_cast<off_t>(at));
    if (got > 0) at += static_cast<uint64_t>(got);
    return got;
  };
  return SplitLines(read, path, from, first_number, each, too_long);
}

std::string_view TrimLine(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Whether the text may hold an empty array: a '[' followed by white space
// and ']', in a string or not. A line without one marks no list present
// and empty, so its event's present_lists stay empty.
bool MayHoldEmptyArray(std::string_view line) {
  for (size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    size_t k = at + 1;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\n' || line[k] == '\r')) ++k;
    if (k < line.size() && line[k] == ']') return true;
  }
  return false;
}

}  // namespace

Status DecodeEventInto(std::string_view line, Event& out) {
  if (!MayHoldEmptyArray(line) && morvellanobserve::SkimDecodeEvent(line, out, {})) return {};
  auto full = morvellanobserve::UnmarshalEvent(line);
  if (!full) return full.error();
  out = std::move(*full);
  return {};
}

Result<Event> DecodeEvent(std::string_view line) {
  Event event;
  if (Status st = DecodeEventInto(line, event); !st) return st.error();
  return event;
}

Result<OpenedSources> OpenSources(std::vector<EventSource> sources) {
  OpenedSources out;
  out.sources = std::move(sources);
  for (const auto& s : out.sources) {
    bool missing = false;
    if (s.path.empty()) {
      out.fds.emplace_back();
      continue;
    }
    auto fd = OpenLogFile(s.path, missing);
    if (!fd) return fd.error();
    out.fds.push_back(std::move(*fd));
  }
  return out;
}

namespace {

std::atomic<int> walk_jobs{1};
std::atomic<void (*)(morvellanobserve::Event&)> walk_cut{nullptr};
std::atomic<void (*)(EventRecord&)> walk_prepare{nullptr};

// One line of a chunk as a thread decoded it: a record, or why it is passed
// over.
struct DecodedLine {
  EventRecord record;
  std::string_view text;  // the line, within the chunk's text
  uint64_t offset = 0;
  int64_t number = 0;
  std::string error;  // the decode error of a malformed line
  bool malformed = false;
};

// WalkOpened with the lines decoded on `jobs` threads, chunk by chunk; the
// callbacks see what the single-threaded walk gives them, in its order.
Result<WalkStats> WalkOpenedChunked(const OpenedSources& opened, const RecordFn& each, const SkipFn& skipped,
                                    int jobs) {
  std::vector<linechunks::LineFile> files;
  std::vector<size_t> source_of;  // index into opened.sources of each file read
  for (size_t k = opened.sources.size(); k-- > 0;) {
    if (!opened.fds[k]) continue;
    files.push_back({opened.fds[k].get(), opened.sources[k].path.string()});
    source_of.push_back(k);
  }
  linechunks::ChunkOptions options;
  options.run.jobs = jobs;
  options.max_line = kMaxLineBytes;
  // Chunks small enough that what the threads decode is still in the
  // shared cache when this thread takes it.
  options.chunk_bytes = size_t{256} << 10;
  WalkStats stats;
  void (*const cut)(morvellanobserve::Event&) = walk_cut.load(std::memory_order_relaxed);
  void (*const prepare)(EventRecord&) = walk_prepare.load(std::memory_order_relaxed);
  using Lines = std::vector<DecodedLine>;
  Status st = linechunks::ForEachChunk<Lines>(
      files, options,
      [&](const linechunks::Chunk& chunk, Lines& out) {
        const EventSource& source = opened.sources[source_of[chunk.file]];
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& line) {
          std::string_view text = TrimLine(line.text);
          if (text.empty()) return;
          DecodedLine& d = out.emplace_back();
          d.text = line.text;
          d.offset = line.offset;
          d.number = line.number;
          auto ev = morvellanobserve::UnmarshalEvent(text);
          if (!ev) {
            d.malformed = true;
            d.error = ev.error().Message();
            return;
          }
          NormalizeDashboardEvent(*ev);
          if (cut != nullptr) cut(*ev);
          d.record.id = source.LineID(line.number);
          d.record.line = line.number;
          d.record.event = std::move(*ev);
          if (prepare != nullptr) prepare(d.record);
        });
      },
      [&](linechunks::Chunk& chunk, Lines& lines) -> Status {
        const size_t k = source_of[chunk.file];
        const EventSource& source = opened.sources[k];
        if (chunk.too_long) {
          ++stats.too_long;
          if (skipped) skipped({&source, chunk.first_line, SkipReason::kTooLong, {}});
          return {};
        }
        for (DecodedLine& d : lines) {
          if (d.malformed) {
            ++stats.malformed;
            if (skipped) skipped({&source, d.number, SkipReason::kMalformed, std::move(d.error)});
            continue;
          }
          auto r = each(std::move(d.record), d.text,
                        LinePlace{static_cast<uint32_t>(k), static_cast<uint32_t>(d.text.size()), d.offset});
          if (!r) return r;
        }
        return {};
      });
  if (!st) return st.error();
  return stats;
}

}  // namespace

void SetWalkJobs(int jobs) { walk_jobs.store(jobs, std::memory_order_relaxed); }

int WalkJobs() { return walk_jobs.load(std::memory_order_relaxed); }

void SetWalkCut(void (*cut)(morvellanobserve::Event& event)) { walk_cut.store(cut, std::memory_order_relaxed); }

void SetWalkPrepare(void (*prepare)(EventRecord& record)) {
  walk_prepare.store(prepare, std::memory_order_relaxed);
}

Result<WalkStats> WalkOpened(const OpenedSources& opened, const RecordFn& each, const SkipFn& skipped) {
  if (const int jobs = linechunks::ResolveJobs(WalkJobs()); jobs > 1) {
    return WalkOpenedChunked(opened, each, skipped, jobs);
  }
  void (*const cut)(morvellanobserve::Event&) = walk_cut.load(std::memory_order_relaxed);
  void (*const prepare)(EventRecord&) = walk_prepare.load(std::memory_order_relaxed);
  WalkStats stats;
  for (size_t k = opened.sources.size(); k-- > 0;) {
    if (!opened.fds[k]) continue;
    const EventSource& source = opened.sources[k];
    auto st = ReadLines(
        opened.fds[k].get(), source.path,
        [&](const Line& line) -> Status {
          std::string_view text = TrimLine(line.text);
          if (text.empty()) return {};
          auto ev = morvellanobserve::UnmarshalEvent(text);
          if (!ev) {
            ++stats.malformed;
            if (skipped) skipped({&source, line.number, SkipReason::kMalformed, ev.error().Message()});
            return {};
          }
          NormalizeDashboardEvent(*ev);
          if (cut != nullptr) cut(*ev);
          EventRecord record;
          record.id = source.LineID(line.number);
          record.line = line.number;
          record.event = std::move(*ev);
          if (prepare != nullptr) prepare(record);
          return each(std::move(record), line.text,
                      LinePlace{static_cast<uint32_t>(k), static_cast<uint32_t>(line.text.size()), line.offset});
        },
        [&](int64_t number) {
          ++stats.too_long;
          if (skipped) skipped({&source, number, SkipReason::kTooLong, {}});
        });
    if (!st) return st.error();
  }
  return stats;
}

Result<WalkStats> StreamRecords(const fs::path& log_path, const RecordFn& each, const SkipFn& skipped) {
  auto opened = OpenSources(EventSources(log_path));
  if (!opened) return opened.error();
  return WalkOpened(*opened, each, skipped);
}

namespace {

ReadMark::File FileIdentity(int archive, const struct stat& st) {
  return {archive,
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

namespace detail {

// The bytes [from, to) of a file, fewer when it is shorter.
Result<std::string> ReadSpan(int fd, const fs::path& path, uint64_t from, uint64_t to) {
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(from + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::ErrnoError(errno, "read", path);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// The offset after the last newline in [from, to) of a file; `from` when
// there is none.
Result<uint64_t> LastLineEnd(int fd, const fs::path& path, uint64_t from, uint64_t to) {
  constexpr uint64_t kStep = 64 << 10;
  uint64_t hi = to;
  while (hi > from) {
    uint64_t lo = hi - std::min(kStep, hi - from);
    auto span = ReadSpan(fd, path, lo, hi);
    if (!span) return span.error();
    size_t nl = span->rfind('\n');
    if (nl != std::string::npos) return lo + nl + 1;
    if (span->size() < hi - lo) return from;  // the file shrank under us
    hi = lo;
  }
  return from;
}

Result<UnfinishedLine> ReadUnfinished(int fd, const fs::path& path, uint64_t from, uint64_t to, int64_t lines) {
  UnfinishedLine out;
  auto st = ReadLinesRange(
      fd, path, from, to, lines,
      [&](const Line& line) -> Status {
        out.has = true;
        out.text = std::string(line.text);
        out.number = line.number;
        return {};
      },
      [&](int64_t number) {
        out.has = out.too_long = true;
        out.number = number;
      });
  if (!st) return st.error();
  return out;
}

}  // namespace detail

using detail::kMarkTailBytes;
using detail::LastLineEnd;
using detail::ReadSpan;

Result<ReadOnResult> ReadOn(const fs::path& log_path, ReadMark& mark, const ReadOnVisitor& visit,
                            OpenedSources* opened_out) {
  auto opened = OpenSources(EventSources(log_path));
  if (!opened) {
    mark.valid = false;
    return opened.error();
  }
  const std::vector<EventSource>& sources = opened->sources;
  std::vector<ReadMark::File> archives;
  struct stat live {};
  bool live_present = false;
  for (size_t k = 0; k < sources.size(); ++k) {
    if (!opened->fds[k]) continue;
    struct stat st {};
    if (::fstat(opened->fds[k].get(), &st) != 0) {
      mark.valid = false;
      return sys::ErrnoError(errno, "stat", sources[k].path);
    }
    if (k == 0) {
      live = st;
      live_present = true;
    } else {
      archives.push_back(FileIdentity(sources[k].archive, st));
    }
  }
  const int live_fd = live_present ? opened->fds[0].get() : -1;
  const uint64_t live_size = live_present ? static_cast<uint64_t>(live.st_size) : 0;
  ReadOnResult out;
  out.resumed = mark.valid && archives == mark.archives;
  if (out.resumed && mark.live_present) {
    out.resumed = live_present && static_cast<uint64_t>(live.st_dev) == mark.live_dev &&
                  static_cast<uint64_t>(live.st_ino) == mark.live_ino && live_size >= mark.live_end;
    if (out.resumed && !mark.live_tail.empty()) {
      auto before = ReadSpan(live_fd, sources[0].path, mark.live_end - mark.live_tail.size(), mark.live_end);
      if (!before) {
        mark.valid = false;
        return before.error();
      }
      out.resumed = *before == mark.live_tail;
    }
  }
  const bool resumed = out.resumed;
  uint64_t start = resumed ? mark.live_end : 0;
  int64_t lines = resumed ? mark.live_lines : 0;
  if (!resumed && visit.restart) visit.restart();
  mark.valid = false;
  for (size_t k = resumed ? 0 : sources.size(); k-- > 1;) {
    if (!opened->fds[k]) continue;
    const EventSource& source = sources[k];
    auto st = ReadLines(
        opened->fds[k].get(), source.path, [&](const Line& line) { return visit.line(source, line); },
        [&](int64_t number) {
          if (visit.too_long) visit.too_long(source, number);
        });
    if (!st) return st.error();
  }
  uint64_t end = start;
  if (live_present && live_size > start) {
    const EventSource& source = sources[0];
    auto whole = LastLineEnd(live_fd, source.path, start, live_size);
    if (!whole) return whole.error();
    end = *whole;
    auto st = ReadLinesRange(
        live_fd, source.path, start, end, lines,
        [&](const Line& line) {
          lines = line.number;
          return visit.line(source, line);
        },
        [&](int64_t number) {
          lines = number;
          if (visit.too_long) visit.too_long(source, number);
        });
    if (!st) return st.error();
    if (end < live_size) {
      auto tail = detail::ReadUnfinished(live_fd, source.path, end, live_size, lines);
      if (!tail) return tail.error();
      out.has_tail = tail->has;
      out.tail_too_long = tail->too_long;
      out.tail = std::move(tail->text);
      out.tail_number = tail->number;
    }
  }
  mark.archives = std::move(archives);
  mark.live_present = live_present;
  mark.live_dev = live_present ? static_cast<uint64_t>(live.st_dev) : 0;
  mark.live_ino = live_present ? static_cast<uint64_t>(live.st_ino) : 0;
  mark.live_end = end;
  mark.live_lines = lines;
  mark.live_tail.clear();
  if (end > 0) {
    auto tail = ReadSpan(live_fd, sources[0].path, end - std::min<uint64_t>(end, kMarkTailBytes), end);
    if (!tail) return tail.error();
    mark.live_tail = std::move(*tail);
  }
  mark.valid = true;
  if (opened_out != nullptr) *opened_out = std::move(*opened);
  return out;
}

std::optional<std::string_view> PlaceReader::Read(const LinePlace& p) {
  if (p.file != file_ || p.offset < start_ || p.offset + p.size > start_ + have_) {
    uint64_t end = start_ + have_;
    bool onward = p.file == file_ && p.offset >= end && p.offset - end < kSmall;
    ahead_ = onward ? std::min(kBlock, std::max(kSmall, ahead_ * 2)) : 0;
    size_t want = p.size + ahead_;
    if (buf_.size() < want) buf_.resize(want);
    file_ = p.file;
    start_ = p.offset;
    have_ = 0;
    if (p.file >= opened_.fds.size() || !opened_.fds[p.file]) return std::nullopt;
    while (have_ < want) {
      ssize_t n = ::pread(opened_.fds[p.file].get(), buf_.data() + have_, want - have_,
                          static_cast<off_t>(start_ + have_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have_ += static_cast<size_t>(n);
    }
    if (have_ < p.size) return std::nullopt;
  }
  return std::string_view(buf_.data() + (p.offset - start_), p.size);
}

}  // namespace wispen::endpoint::dashboard::logread
