// The token report's waiting records: usage records cut to bytes, kept in a
// bounded buffer and spilled as sorted runs to an unlinked temporary file,
// then read back merged in order of session and place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"

namespace wispen::tokens {

bool PlaceBefore(const EventPlace& a, const EventPlace& b) {
  if (int c = detail::CompareTime(a.at, b.at); c != 0) return c < 0;
  if ((a.sequence == 0) != (b.sequence == 0)) return a.sequence == 0;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  if (a.file != b.file) return a.file < b.file;
  return a.line < b.line;
}

namespace detail {

namespace {

enum pendingFlag : uint64_t {
  kDeclarationOnly = 1,
  kDeclares = 2,
  kNeedsModel = 4,
  kHasSession = 8,
  kContextOnly = 16,
  kCumulative = 32,
  kAggregate = 64,
};

}  // namespace

namespace {

// The bytes SavedOut writes, each number put in one append rather than a
// call per byte: these are written for every record the report keeps.
struct recordOut {
  std::string& out;
  void U(uint64_t v) {
    char b[10];
    size_t n = 0;
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out.append(b, n);
  }
  void I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void S(std::string_view s) {
    U(s.size());
    out.append(s);
  }
  void T(const Time& t) {
    I(t.unix_seconds);
    I(t.nanos);
    I(t.offset_seconds);
  }
};

}  // namespace

void encodePending(const pendingRecord& p, std::string& out) {
  const usageEvent& r = p.r;
  uint64_t flags = 0;
  if (p.declarationOnly) flags |= kDeclarationOnly;
  if (p.declares) flags |= kDeclares;
  if (p.needsModel) flags |= kNeedsModel;
  if (p.hasSession) flags |= kHasSession;
  if (r.contextOnly) flags |= kContextOnly;
  if (r.cumulative) flags |= kCumulative;
  if (r.aggregate) flags |= kAggregate;
  recordOut w{out};
  w.U(flags);
  for (const std::string* s : {&r.endpoint, &r.harness, &r.session, &r.model}) w.S(*s);
  if (p.declarationOnly) return;
  for (const std::string* s : {&r.action, &r.name, &r.user, &r.repository, &r.run, &r.traceID, &r.spanID,
                               &r.parentSpanID, &r.metricName, &r.rawSource, &r.collectionMethod,
                               &r.storeSource, &r.tokenSource, &r.requestID, &p.userName})
    w.S(*s);
  w.T(r.ts);
  w.T(r.sourceStart);
  const Usage& u = r.usage;
  for (int64_t v : {u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens,
                    u.cache_creation_1h_input_tokens, u.reasoning_output_tokens, u.events, r.contextUsed,
                    r.contextLimit})
    w.I(v);
  w.S(u.reported.IsZero() ? std::string() : u.reported.String());
}

size_t encodedPendingSize(const pendingRecord& p) {
  const usageEvent& r = p.r;
  // Each string after its length (at most ten bytes), each number or time
  // part at most ten bytes, the reported cost's text at most its digits.
  size_t n = 10;
  for (const std::string* s : {&r.endpoint, &r.harness, &r.session, &r.model}) n += 10 + s->size();
  if (p.declarationOnly) return n;
  for (const std::string* s : {&r.action, &r.name, &r.user, &r.repository, &r.run, &r.traceID, &r.spanID,
                               &r.parentSpanID, &r.metricName, &r.rawSource, &r.collectionMethod,
                               &r.storeSource, &r.tokenSource, &r.requestID, &p.userName})
    n += 10 + s->size();
  return n + 6 * 10 + 9 * 10 + 64;
}

bool decodePending(std::string_view bytes, pendingRecord& p) {
  SavedIn in{bytes};
  usageEvent& r = p.r;
  const uint64_t flags = in.U();
  p.declarationOnly = (flags & kDeclarationOnly) != 0;
  p.declares = (flags & kDeclares) != 0;
  p.needsModel = (flags & kNeedsModel) != 0;
  p.hasSession = (flags & kHasSession) != 0;
  r.contextOnly = (flags & kContextOnly) != 0;
  r.cumulative = (flags & kCumulative) != 0;
  r.aggregate = (flags & kAggregate) != 0;
  // Each text is copied from the bytes straight into its field.
  for (std::string* s : {&r.endpoint, &r.harness, &r.session, &r.model}) s->assign(in.Take(in.U()));
  if (p.declarationOnly) return in.ok();
  for (std::string* s : {&r.action, &r.name, &r.user, &r.repository, &r.run, &r.traceID, &r.spanID,
                         &r.parentSpanID, &r.metricName, &r.rawSource, &r.collectionMethod, &r.storeSource,
                         &r.tokenSource, &r.requestID, &p.userName})
    s->assign(in.Take(in.U()));
  r.ts = in.T();
  r.sourceStart = in.T();
  Usage& u = r.usage;
  for (int64_t* v : {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens, &u.cache_creation_input_tokens,
                     &u.cache_creation_1h_input_tokens, &u.reasoning_output_tokens, &u.events, &r.contextUsed,
                     &r.contextLimit})
    *v = in.I();
  const std::string reported = in.S();
  if (!reported.empty()) {
    if (!Decimal::Parse(reported, &u.reported)) return false;
    u.cost_usd = u.reported.ToDouble();
  }
  return in.ok();
}

namespace {

// A record in the buffer or a run: its length (fixed four bytes), then the
// group, the place and the bytes.
struct spillHead {
  std::string_view group;
  EventPlace place;
  std::string_view bytes;
};

bool readHead(std::string_view record, spillHead& h) {
  SavedIn in{record};
  h.group = in.Take(in.U());
  h.place.at = in.T();
  h.place.sequence = in.U();
  h.place.file = in.I();
  h.place.line = in.I();
  h.bytes = in.Rest();
  return in.ok();
}

bool headBefore(const spillHead& a, const spillHead& b) {
  if (a.group != b.group) return a.group < b.group;
  return PlaceBefore(a.place, b.place);
}

constexpr size_t kLengthBytes = 4;

uint32_t lengthAt(const char* p) {
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return n;
}

Error spillError(std::string_view what) {
  return Error(fmt::format("token report spill file: {}: {}", what, std::strerror(errno)));
}

// One sorted run read back from the file through a small window.
class runReader {
 public:
  // A stretch of the file the reader reads, in order; one with a hash is
  // read whole and checked against it before a record of it is given.
  struct segment {
    uint64_t start = 0, size = 0;
    const std::array<uint8_t, 32>* sha256 = nullptr;
  };
  runReader(int fd, uint64_t start, uint64_t size) : fd_(fd), at_(start), end_(start + size) {}
  runReader(int fd, std::vector<segment> segments) : fd_(fd), at_(0), end_(0), segments_(std::move(segments)) {}

  // The next record (its bytes after the length), or false at the end.
  Result<bool> Next(std::string_view& record) {
    while (at_ >= end_) {
      if (next_ >= segments_.size()) return false;
      const segment& seg = segments_[next_++];
      at_ = seg.start;
      end_ = seg.start + seg.size;
      pos_ = have_ = 0;
      if (seg.sha256 == nullptr) continue;
      if (auto whole = fill(static_cast<size_t>(seg.size)); !whole) return whole.error();
      if (crypto::Sha256(std::string_view(buf_.data() + pos_, static_cast<size_t>(seg.size))) != *seg.sha256) {
        errno = EIO;
        return spillError("saved records changed");
      }
    }
    auto len = fill(kLengthBytes);
    if (!len) return len.error();
    const uint32_t n = lengthAt(buf_.data() + pos_);
    auto body = fill(kLengthBytes + n);
    if (!body) return body.error();
    record = std::string_view(buf_.data() + pos_ + kLengthBytes, n);
    pos_ += kLengthBytes + n;
    at_ += kLengthBytes + n;
    return true;
  }

 private:
  static constexpr size_t kWindow = size_t{1} << 18;

  Status fill(size_t need) {
    if (have_ - pos_ >= need) return {};
    buf_.erase(0, pos_);
    have_ -= pos_;
    pos_ = 0;
    const size_t want = std::max(need, std::min<size_t>(kWindow, static_cast<size_t>(end_ - at_)));
    if (buf_.size() < want) buf_.resize(want);
    while (have_ < want) {
      const uint64_t from = at_ + have_;
      if (from >= end_) break;
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - have_, end_ - from));
      ssize_t got = ::pread(fd_, buf_.data() + have_, chunk, static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return spillError("read");
      if (got == 0) break;
      have_ += static_cast<size_t>(got);
    }
    if (have_ < need) {
      errno = EIO;
      return spillError("short read");
    }
    return {};
  }

  int fd_;
  uint64_t at_, end_;
  std::vector<segment> segments_;
  size_t next_ = 0;
  std::string buf_;
  size_t pos_ = 0, have_ = 0;
};

}  // namespace

struct RecordSpill::state {
  size_t runBytes;
  std::string buffer;            // records, each after its four-byte length
  std::vector<size_t> entries;   // offsets of the records in the buffer
  bool sorted = true;
  size_t sortedCount = 0;  // the leading entries in order when `sorted` was last made true
  int fd = -1;
  // The file's size, the runs and their groups: while a run is being
  // written (`writing`), only its thread touches them.
  uint64_t fileSize = 0;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // start and size in the file
  // Per run, where each group's records lie in the file (start and size).
  std::vector<std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>>> groups;
  // The run being sorted and written on a thread of its own, so that the
  // caller adding records goes on meanwhile; at most one at a time, so the
  // buffer held stays within two runs.
  std::future<Status> writing;
  // The group and place of the last record in the buffer's order while it
  // is `sorted`.
  std::string tailGroup;
  EventPlace tailPlace;
  // Records a saved state left in its file (Adopt), by group.
  int adoptedFd = -1;
  std::vector<SavedGroup> adopted;

  ~state() {
    (void)settle();
    if (fd >= 0) ::close(fd);
    if (adoptedFd >= 0) ::close(adoptedFd);
  }

  static spillHead headIn(const std::string& bytes, size_t offset) {
    spillHead h;
    (void)readHead(std::string_view(bytes.data() + offset + kLengthBytes, lengthAt(bytes.data() + offset)), h);
    return h;
  }
  spillHead head(size_t offset) const { return headIn(buffer, offset); }

  // Sorts the records of `bytes` added since the first `done` entries were
  // sorted and merges them into those, which is the order a stable sort of
  // all gives.
  static void sortEntries(const std::string& bytes, std::vector<size_t>& offsets, size_t done) {
    std::vector<std::pair<spillHead, size_t>> heads;
    heads.reserve(offsets.size());
    for (size_t off : offsets) heads.emplace_back(headIn(bytes, off), off);
    auto before = [](const auto& a, const auto& b) { return headBefore(a.first, b.first); };
    const auto middle = heads.begin() + static_cast<std::ptrdiff_t>(std::min(done, heads.size()));
    std::stable_sort(middle, heads.end(), before);
    std::inplace_merge(heads.begin(), middle, heads.end(), before);
    for (size_t i = 0; i < heads.size(); ++i) offsets[i] = heads[i].second;
  }

  void sortBuffer() {
    if (sorted) return;
    sortEntries(buffer, entries, sortedCount);
    sorted = true;
    sortedCount = entries.size();
    // The next record keeps the buffer in order when it comes after the
    // last one in order, which need not be the one added last.
    const spillHead h = head(entries.back());
    tailGroup.assign(h.group);
    tailPlace = h.place;
  }

  Status openFile() {
    if (fd >= 0) return {};
    const std::string dir = sys::TempFolder();
    fd = sys::OpenUnlinkedFile(dir, "wispen-token-report-");
    if (fd < 0) return spillError("create in " + dir);
    return {};
  }

  Status writeAll(const char* p, size_t n) {
    if (!sys::WriteAllAt(fd, p, n, fileSize)) return spillError("write");
    fileSize += n;
    return {};
  }

  // Waits for the run being written, if any; its error, once.
  Status settle() {
    if (!writing.valid()) return {};
    return writing.get();
  }

  // Sorts `bytes` (its first `done` entries in order unless `sorted`) and
  // appends it to the file as one sorted run.
  Status writeRun(const std::string& bytes, std::vector<size_t>& offsets, bool inOrder, size_t done) {
    if (!inOrder) sortEntries(bytes, offsets, done);
    const uint64_t start = fileSize;
    std::string out;
    std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> index;
    std::pair<uint64_t, uint64_t>* last = nullptr;
    std::string_view lastGroup;
    for (size_t off : offsets) {
      const uint64_t at = fileSize + out.size();
      const size_t n = kLengthBytes + lengthAt(bytes.data() + off);
      const spillHead h = headIn(bytes, off);
      if (last == nullptr || h.group != lastGroup) {
        last = &index.try_emplace(std::string(h.group), at, 0).first->second;
        lastGroup = h.group;
      }
      last->second = at + n - last->first;
      out.append(bytes, off, n);
      if (out.size() >= (size_t{1} << 20)) {
        if (auto st = writeAll(out.data(), out.size()); !st) return st;
        out.clear();
      }
    }
    if (auto st = writeAll(out.data(), out.size()); !st) return st;
    runs.emplace_back(start, fileSize - start);
    groups.push_back(std::move(index));
    return {};
  }

  // Hands the buffer over as one sorted run, written on a thread of its
  // own once the run before it is written, and empties it.
  Status spill() {
    if (entries.empty()) return {};
    if (auto st = settle(); !st) return st;
    if (auto st = openFile(); !st) return st;
    const size_t offsetsHeld = entries.size();
    writing = std::async(std::launch::async,
                         [this, bytes = std::move(buffer), offsets = std::move(entries), inOrder = sorted,
                          done = sortedCount]() mutable { return writeRun(bytes, offsets, inOrder, done); });
    // The next run takes as much: it is made once rather than grown.
    const size_t held = runBytes + (size_t{64} << 10);
    const size_t count = offsetsHeld;
    buffer = std::string();
    entries = std::vector<size_t>();
    buffer.reserve(held);
    entries.reserve(count);
    sorted = true;
    sortedCount = 0;
    return {};
  }

  // spill, then waits until every run is in the file.
  Status spillAll() {
    if (auto st = spill(); !st) return st;
    return settle();
  }
};

RecordSpill::RecordSpill(size_t runBytes) : s_(std::make_unique<state>()) { s_->runBytes = runBytes; }
RecordSpill::~RecordSpill() = default;

bool RecordSpill::InMemory() const {
  // A run being written is asked about first: until it is settled, its
  // thread alone touches the runs.
  return !s_->writing.valid() && s_->runs.empty() && s_->adopted.empty();
}

Status RecordSpill::Add(std::string_view group, const EventPlace& place, std::string_view bytes) {
  state& s = *s_;
  // Whether the buffer stays in order is told from the last record's group
  // and place as they were noted, which its head reads back as they are.
  if (!s.entries.empty() && s.sorted &&
      (group != s.tailGroup ? group < s.tailGroup : PlaceBefore(place, s.tailPlace)))
    s.sorted = false;
  s.tailGroup.assign(group);
  s.tailPlace = place;
  // The record is written in place, its length filled in after it.
  const size_t at = s.buffer.size();
  s.buffer.append(kLengthBytes, '\0');
  recordOut w{s.buffer};
  w.S(group);
  w.T(place.at);
  w.U(place.sequence);
  w.I(place.file);
  w.I(place.line);
  s.buffer += bytes;
  const auto n = static_cast<uint32_t>(s.buffer.size() - at - kLengthBytes);
  std::memcpy(s.buffer.data() + at, &n, kLengthBytes);
  s.entries.push_back(at);
  if (s.buffer.size() >= s.runBytes) return s.spill();
  return {};
}

Status RecordSpill::ForEach(const std::function<void(std::string_view, std::string_view)>& each,
                            const std::set<std::string>* only) {
  return walk([&](std::string_view group, std::string_view bytes, std::string_view) { each(group, bytes); }, only);
}

Status RecordSpill::ForEachRecord(const std::function<void(std::string_view group, std::string_view record)>& each) {
  return walk([&](std::string_view group, std::string_view, std::string_view record) { each(group, record); },
              nullptr);
}

void RecordSpill::PutLength(std::string& out, size_t n) {
  const auto len = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&len), kLengthBytes);
}

bool RecordSpill::Adopt(int fd, std::vector<SavedGroup> groups) {
  if (s_->adoptedFd >= 0 || !s_->entries.empty() || s_->writing.valid() || !s_->runs.empty()) return false;
  for (size_t i = 1; i < groups.size(); ++i)
    if (!(groups[i - 1].group < groups[i].group)) return false;
  for (const SavedGroup& g : groups)
    if (g.size < kLengthBytes) return false;
  if (groups.empty()) return true;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  s_->adoptedFd = own;
  s_->adopted = std::move(groups);
  return true;
}

Status RecordSpill::Settle() {
  if (auto st = s_->settle(); !st) return st;
  s_->sortBuffer();
  // Beside records adopted alone, the buffer is read where it is, as the
  // latest run: a report over a state taken up writes no run of its own.
  if (!s_->runs.empty()) return s_->spillAll();
  return {};
}

std::vector<std::string> RecordSpill::GroupCuts(size_t parts) const {
  std::map<std::string_view, uint64_t> bytes;  // by group
  uint64_t total = 0;
  auto note = [&](std::string_view group, uint64_t n) {
    bytes[group] += n;
    total += n;
  };
  for (const auto& run : s_->groups)
    for (const auto& [group, at] : run) note(group, at.second);
  for (const SavedGroup& g : s_->adopted) note(g.group, g.size);
  for (size_t off : s_->entries) note(s_->head(off).group, kLengthBytes + lengthAt(s_->buffer.data() + off));
  std::vector<std::string> cuts;
  if (parts < 2 || total == 0) return cuts;
  uint64_t before = 0;  // the bytes of the groups before this one
  for (const auto& [group, n] : bytes) {
    if (before > 0 && before * parts >= total * (cuts.size() + 1)) {
      cuts.emplace_back(group);
      if (cuts.size() + 1 >= parts) break;
    }
    before += n;
  }
  return cuts;
}

Status RecordSpill::ForEachBetween(const std::string* from, const std::string* to,
                                   const std::function<void(std::string_view, std::string_view)>& each) const {
  return read([&](std::string_view group, std::string_view bytes, std::string_view) { each(group, bytes); }, nullptr,
              from, to);
}

Status RecordSpill::walk(
    const std::function<void(std::string_view group, std::string_view bytes, std::string_view record)>& each,
    const std::set<std::string>* only) {
  if (auto st = Settle(); !st) return st;
  return read(each, only, nullptr, nullptr);
}

Status RecordSpill::read(
    const std::function<void(std::string_view group, std::string_view bytes, std::string_view record)>& each,
    const std::set<std::string>* only, const std::string* from, const std::string* to) const {
  auto recordAt = [&](size_t off) {
    return std::string_view(s_->buffer.data() + off + kLengthBytes, lengthAt(s_->buffer.data() + off));
  };
  auto within = [&](std::string_view group) {
    return (from == nullptr || group >= *from) && (to == nullptr || group < *to);
  };
  const bool bounded = from != nullptr || to != nullptr;
  if (s_->runs.empty() && s_->adopted.empty()) {
    if (only == nullptr) {
      // The buffer is sorted by group: the bounds are found by a search.
      auto lo = s_->entries.begin(), hi = s_->entries.end();
      if (from != nullptr)
        lo = std::partition_point(lo, hi, [&](size_t off) { return s_->head(off).group < *from; });
      if (to != nullptr) hi = std::partition_point(lo, hi, [&](size_t off) { return s_->head(off).group < *to; });
      for (auto it = lo; it != hi; ++it) {
        spillHead h = s_->head(*it);
        each(h.group, h.bytes, recordAt(*it));
      }
      return {};
    }
    // Each group's records are found by a search rather than a walk of
    // all of them.
    for (const std::string& group : *only) {
      if (!within(group)) continue;
      auto it = std::partition_point(s_->entries.begin(), s_->entries.end(),
                                     [&](size_t off) { return s_->head(off).group < group; });
      for (; it != s_->entries.end(); ++it) {
        spillHead h = s_->head(*it);
        if (h.group != group) break;
        each(h.group, h.bytes, recordAt(*it));
      }
    }
    return {};
  }
  // Settle left the buffer apart only beside records adopted alone.
  const bool buffer_apart = s_->runs.empty();
  struct cursor {
    runReader reader;
    std::string_view record;
    spillHead head;
    const std::vector<size_t>* entries = nullptr;  // the buffer's, when it reads them
    size_t next = 0;
  };
  // A cursor per run, or per run and group asked for, in the order of the
  // runs: a tie between cursors goes to the earlier run.
  std::vector<cursor> cursors;
  // The adopted records are the earliest run.
  if (!s_->adopted.empty()) {
    std::vector<runReader::segment> segments;
    for (const SavedGroup& g : s_->adopted)
      if ((only == nullptr || only->count(g.group)) && within(g.group))
        segments.push_back({g.start, g.size, &g.sha256});
    if (!segments.empty()) cursors.push_back({runReader(s_->adoptedFd, std::move(segments)), {}, {}});
  }
  for (size_t r = 0; r < s_->runs.size(); ++r) {
    if (only == nullptr && !bounded) {
      cursors.push_back({runReader(s_->fd, s_->runs[r].first, s_->runs[r].second), {}, {}});
      continue;
    }
    if (only == nullptr) {
      // A run holds its groups one after another, in order: those within
      // the bounds are one stretch of it.
      const auto& index = s_->groups[r];
      auto lo = from != nullptr ? index.lower_bound(*from) : index.begin();
      auto hi = to != nullptr ? index.lower_bound(*to) : index.end();
      if (lo == hi) continue;
      const auto& last = std::prev(hi)->second;
      const uint64_t start = lo->second.first;
      cursors.push_back({runReader(s_->fd, start, last.first + last.second - start), {}, {}});
      continue;
    }
    for (const std::string& group : *only) {
      if (!within(group)) continue;
      if (auto it = s_->groups[r].find(group); it != s_->groups[r].end())
        cursors.push_back({runReader(s_->fd, it->second.first, it->second.second), {}, {}});
    }
  }
  std::vector<size_t> wanted;  // the buffer's records of the groups in `only` and the bounds
  if (buffer_apart && !s_->entries.empty()) {
    if (only != nullptr || bounded) {
      for (size_t off : s_->entries) {
        const std::string_view group = s_->head(off).group;
        if ((only == nullptr || only->count(std::string(group))) && within(group)) wanted.push_back(off);
      }
    }
    cursors.push_back({runReader(-1, 0, 0), {}, {}, only == nullptr && !bounded ? &s_->entries : &wanted, 0});
  }
  auto advance = [&](cursor& c) -> Result<bool> {
    if (c.entries != nullptr) {
      if (c.next >= c.entries->size()) return false;
      const size_t off = (*c.entries)[c.next++];
      c.record = recordAt(off);
      c.head = s_->head(off);
      return true;
    }
    auto more = c.reader.Next(c.record);
    if (!more) return more.error();
    if (!*more) return false;
    if (!readHead(c.record, c.head)) {
      errno = EIO;
      return spillError("malformed record");
    }
    return true;
  };
  // Ties between runs go to the earlier run, which holds the earlier adds.
  auto later = [&](size_t a, size_t b) {
    if (headBefore(cursors[a].head, cursors[b].head)) return false;
    if (headBefore(cursors[b].head, cursors[a].head)) return true;
    return a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < cursors.size(); ++i) {
    auto more = advance(cursors[i]);
    if (!more) return more.error();
    if (*more) heap.push(i);
  }
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    each(cursors[i].head.group, cursors[i].head.bytes, cursors[i].record);
    auto more = advance(cursors[i]);
    if (!more) return more.error();
    if (*more) heap.push(i);
  }
  return {};
}

}  // namespace detail
}  // namespace wispen::tokens
