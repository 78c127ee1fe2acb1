#include "runtimes/claude/store/response_slots.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/sys/sys.h"

namespace wispen::claudesession::detail {
namespace {

// One slot: the digest, a used mark, the present bits, the six counts and
// the cost's bits, at fixed offsets. A slot of zeros is empty, so the file
// starts sparse and costs nothing until it is written.
constexpr size_t kSlot = 80;
constexpr size_t kUsedAt = 16;
constexpr size_t kPresentAt = 18;
constexpr size_t kCountsAt = 24;
constexpr size_t kCostAt = 72;
// Slots read at once while probing: a probe run at half load is short.
constexpr size_t kRun = 16;

size_t HashOf(const ResponseDigest& d) { return ResponseDigestHash{}(d); }

void Encode(char* slot, const ResponseDigest& digest, const PackedUsage& u) {
  std::memset(slot, 0, kSlot);
  std::memcpy(slot, digest.data(), digest.size());
  slot[kUsedAt] = 1;
  std::memcpy(slot + kPresentAt, &u.present, sizeof u.present);
  const int64_t counts[] = {u.input,      u.output,   u.cache_creation, u.cache_creation_1h,
                            u.cache_read, u.reasoning};
  std::memcpy(slot + kCountsAt, counts, sizeof counts);
  std::memcpy(slot + kCostAt, &u.cost, sizeof u.cost);
}

PackedUsage Decode(const char* slot) {
  PackedUsage u;
  std::memcpy(&u.present, slot + kPresentAt, sizeof u.present);
  int64_t counts[6];
  std::memcpy(counts, slot + kCountsAt, sizeof counts);
  u.input = counts[0];
  u.output = counts[1];
  u.cache_creation = counts[2];
  u.cache_creation_1h = counts[3];
  u.cache_read = counts[4];
  u.reasoning = counts[5];
  std::memcpy(&u.cost, slot + kCostAt, sizeof u.cost);
  return u;
}

bool ReadAt(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = SlotRead(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAt(int fd, const char* buf, size_t n, off_t at) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = SlotWrite(fd, buf + put, n - put, at + static_cast<off_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// The filter's bits: 2^23 (one MiB), four of them set per digest, from the
// digest's bytes (a digest is already uniformly spread).
constexpr size_t kFilterBits = size_t{1} << 23;
constexpr int kFilterProbes = 4;

size_t FilterBit(const ResponseDigest& d, int k) {
  uint32_t v;
  std::memcpy(&v, d.data() + 4 * k, sizeof v);
  return v & (kFilterBits - 1);
}

// Neighbouring responses whose slots lie at most this far apart form one
// run; a run takes this many slots past its last response for the probes.
// Where each response goes depends on these runs, so they stay as they are.
constexpr size_t kGap = 64;
constexpr size_t kTail = 64;
// The most slots one run spans (320 KiB).
constexpr size_t kMaxSpan = 4096;
// Runs at most this many slots apart are read and written as one stretch
// (copying the slots between costs less than another read and write), up to
// this many slots at once (960 KiB).
constexpr size_t kJoinGap = 512;
constexpr size_t kMaxStretch = 12288;

// A stretch of the table's slots held in memory: read with one call, changed
// in place, and the part that changed written back with one call.
class Stretch {
 public:
  explicit Stretch(int fd) : fd_(fd) {}
  size_t lo() const { return lo_; }
  size_t hi() const { return hi_; }
  bool Holds(size_t slot) const { return slot >= lo_ && slot < hi_; }
  char* At(size_t slot) { return buf_.data() + (slot - lo_) * kSlot; }
  // Slot `slot` was written; `added` counts a response new to the table.
  void Changed(size_t slot, bool added) {
    changed_lo_ = std::min(changed_lo_, slot);
    changed_hi_ = std::max(changed_hi_, slot + 1);
    if (added) ++added_;
  }
  // Writes back what changed, then holds slots [from, to).
  bool Load(size_t from, size_t to, size_t& size) {
    if (!Flush(size)) return false;
    buf_.resize((to - from) * kSlot);
    lo_ = hi_ = from;
    if (!ReadAt(fd_, buf_.data(), buf_.size(), static_cast<off_t>(from * kSlot))) return false;
    hi_ = to;
    return true;
  }
  // Holds the slots from hi() up to `to` too.
  bool Extend(size_t to) {
    const size_t had = buf_.size();
    buf_.resize((to - lo_) * kSlot);
    if (!ReadAt(fd_, buf_.data() + had, buf_.size() - had, static_cast<off_t>(hi_ * kSlot))) {
      buf_.resize(had);
      return false;
    }
    hi_ = to;
    return true;
  }
  // Writes back the slots that changed; `size` counts the responses added
  // once they are in the file.
  bool Flush(size_t& size) {
    if (changed_lo_ < changed_hi_) {
      const size_t n = (changed_hi_ - changed_lo_) * kSlot;
      if (!WriteAt(fd_, At(changed_lo_), n, static_cast<off_t>(changed_lo_ * kSlot))) return false;
      size += added_;
    }
    changed_lo_ = SIZE_MAX;
    changed_hi_ = 0;
    added_ = 0;
    return true;
  }

 private:
  int fd_;
  size_t lo_ = 0, hi_ = 0;  // the slots held
  std::vector<char> buf_;
  size_t changed_lo_ = SIZE_MAX, changed_hi_ = 0;
  size_t added_ = 0;
};

}  // namespace

std::function<ssize_t(int, void*, size_t, off_t)> SlotRead =
    [](int fd, void* buf, size_t n, off_t at) { return ::pread(fd, buf, n, at); };
std::function<ssize_t(int, const void*, size_t, off_t)> SlotWrite =
    [](int fd, const void* buf, size_t n, off_t at) { return ::pwrite(fd, buf, n, at); };

ResponseSlotFile::ResponseSlotFile(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {}

std::unique_ptr<ResponseSlotFile> ResponseSlotFile::Create(const std::filesystem::path& dir,
                                                           size_t entries) {
  size_t capacity = 1024;
  while (capacity < 2 * entries) capacity *= 2;
  int fd = sys::OpenUnlinkedFile(dir, "wispen-responses-");
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(capacity * kSlot)) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ResponseSlotFile> f(new ResponseSlotFile(fd, capacity));
  f->dir_ = dir;
  return f;
}

ResponseSlotFile::~ResponseSlotFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ResponseSlotFile::Note(const ResponseDigest& digest) {
  if (!filtered_) return;
  if (filter_.empty()) filter_.assign(kFilterBits / 64, 0);
  for (int k = 0; k < kFilterProbes; ++k) {
    size_t b = FilterBit(digest, k);
    filter_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

bool ResponseSlotFile::MayHold(const ResponseDigest& digest) const {
  if (!filtered_ || filter_.empty()) return size_ > 0;
  for (int k = 0; k < kFilterProbes; ++k) {
    size_t b = FilterBit(digest, k);
    if ((filter_[b / 64] & (uint64_t{1} << (b % 64))) == 0) return false;
  }
  return true;
}

bool ResponseSlotFile::Probe(const ResponseDigest& digest, size_t& slot, bool& used) {
  const size_t mask = capacity_ - 1;
  char run[kRun * kSlot];
  for (size_t i = HashOf(digest) & mask;;) {
    // A run stops at the file's end; the probe wraps to its start.
    size_t n = std::min(kRun, capacity_ - i);
    if (!ReadAt(fd_, run, n * kSlot, static_cast<off_t>(i * kSlot))) return false;
    for (size_t k = 0; k < n; ++k) {
      const char* s = run + k * kSlot;
      if (s[kUsedAt] == 0) {
        slot = i + k;
        used = false;
        return true;
      }
      if (std::memcmp(s, digest.data(), digest.size()) == 0) {
        slot = i + k;
        used = true;
        return true;
      }
    }
    i = (i + n) & mask;
  }
}

bool ResponseSlotFile::Find(const ResponseDigest& digest, std::optional<PackedUsage>& found) {
  found.reset();
  if (!MayHold(digest)) return true;
  size_t slot = 0;
  bool used = false;
  if (!Probe(digest, slot, used)) return false;
  if (!used) return true;
  char s[kSlot];
  if (!ReadAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return false;
  found = Decode(s);
  return true;
}

ResponseSlotFile::RaiseOutcome ResponseSlotFile::Raise(const ResponseDigest& digest,
                                                       const PackedUsage& usage,
                                                       std::optional<PackedUsage>& held) {
  held.reset();
  size_t slot = 0;
  bool used = false;
  if (!Probe(digest, slot, used)) return RaiseOutcome::kUnread;
  if (used) {
    char s[kSlot];
    if (!ReadAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return RaiseOutcome::kUnread;
    held = Decode(s);
    if (usage.OutputTokens() <= held->OutputTokens()) return RaiseOutcome::kStored;
  } else if ((size_ + 1) * 2 > capacity_) {
    // At most half the slots are taken, so probe runs stay short. The digest
    // is known to be new here, so a failure leaves nothing unknown.
    if (!Grow()) return RaiseOutcome::kUnwritten;
    if (!Probe(digest, slot, used)) return RaiseOutcome::kUnwritten;
  }
  char s[kSlot];
  Encode(s, digest, usage);
  if (!WriteAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return RaiseOutcome::kUnwritten;
  if (!used) {
    ++size_;
    Note(digest);
  }
  return RaiseOutcome::kStored;
}

bool ResponseSlotFile::AddFresh(std::vector<Fresh>& fresh) {
  while ((size_ + fresh.size()) * 2 > capacity_) {
    if (!Grow()) return false;
  }
  const size_t mask = capacity_ - 1;
  std::vector<std::pair<size_t, size_t>> order;  // (home slot, index)
  order.reserve(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) order.emplace_back(HashOf(fresh[i].first) & mask, i);
  std::sort(order.begin(), order.end());

  // The runs, from the home slots alone: neighbours within kGap of each
  // other, each run taking kTail slots past its last response and never
  // wrapping. A response whose home lies below where the run before it
  // ended, or whose probe leaves its run, is placed later, in the batch's
  // order, probing the whole table.
  struct Run {
    size_t start, end;  // its slots
    size_t from, to;    // its responses in `order`
  };
  std::vector<Run> runs;
  std::vector<size_t> later;  // positions in `order`
  size_t done_to = 0;
  for (size_t i = 0; i < order.size();) {
    const size_t start = order[i].first;
    if (start < done_to) {
      later.push_back(i);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < order.size() && order[j].first - order[j - 1].first <= kGap &&
           order[j].first + kTail - start <= kMaxSpan) {
      ++j;
    }
    const size_t end = std::min(capacity_, order[j - 1].first + kTail);
    runs.push_back({start, end, i, j});
    done_to = end;
    i = j;
  }

  // Runs close together share one stretch: read once, written once.
  Stretch held(fd_);
  const size_t deferred = later.size();
  for (size_t r = 0; r < runs.size();) {
    size_t q = r + 1;
    while (q < runs.size() && runs[q].start - runs[q - 1].end <= kJoinGap &&
           runs[q].end - runs[r].start <= kMaxStretch) {
      ++q;
    }
    if (!held.Load(runs[r].start, runs[q - 1].end, size_)) return false;
    for (; r < q; ++r) {
      const Run& run = runs[r];
      for (size_t k = run.from; k < run.to; ++k) {
        size_t p = order[k].first;
        while (p < run.end && held.At(p)[kUsedAt] != 0) ++p;
        if (p == run.end) {
          later.push_back(k);
          continue;
        }
        const Fresh& f = fresh[order[k].second];
        Encode(held.At(p), f.first, f.second);
        held.Changed(p, true);
        Note(f.first);
      }
    }
  }
  std::inplace_merge(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(deferred),
                     later.end());

  // The rest, one at a time in the batch's order, each probing from its
  // home (across the end of a stretch, and from the table's end to its
  // start) to the slot holding its digest or the first empty one.
  for (size_t k : later) {
    const Fresh& f = fresh[order[k].second];
    size_t p = order[k].first;
    if (!held.Holds(p)) {
      const bool near = held.lo() < held.hi() && p >= held.hi() && p - held.hi() <= kJoinGap &&
                        p + kRun - held.lo() <= kMaxStretch;
      const size_t to = std::min(capacity_, p + kRun);
      if (near ? !held.Extend(to) : !held.Load(p, to, size_)) return false;
    }
    for (;;) {
      if (!held.Holds(p)) {
        const size_t to = std::min(capacity_, p + kRun);
        if (p == held.hi() ? !held.Extend(to) : !held.Load(p, to, size_)) return false;
      }
      const char* s = held.At(p);
      if (s[kUsedAt] == 0 || std::memcmp(s, f.first.data(), f.first.size()) == 0) break;
      p = (p + 1) & mask;
    }
    const bool added = held.At(p)[kUsedAt] == 0;
    Encode(held.At(p), f.first, f.second);
    held.Changed(p, added);
    Note(f.first);
  }
  return held.Flush(size_);
}

bool ResponseSlotFile::Grow() {
  auto bigger = Create(dir_, capacity_);  // twice the slots of this one
  if (!bigger) return false;
  bigger->filtered_ = false;  // the digests and so this table's filter stay
  constexpr size_t kChunk = 4096;
  constexpr size_t kBatch = 16384;
  std::vector<char> chunk(kChunk * kSlot);
  std::vector<Fresh> moving;
  moving.reserve(kBatch);
  for (size_t at = 0; at < capacity_; at += kChunk) {
    size_t n = std::min(kChunk, capacity_ - at);
    if (!ReadAt(fd_, chunk.data(), n * kSlot, static_cast<off_t>(at * kSlot))) return false;
    for (size_t k = 0; k < n; ++k) {
      const char* s = chunk.data() + k * kSlot;
      if (s[kUsedAt] == 0) continue;
      Fresh f;
      std::memcpy(f.first.data(), s, f.first.size());
      f.second = Decode(s);
      moving.push_back(f);
    }
    if (moving.size() >= kBatch || at + n >= capacity_) {
      if (!bigger->AddFresh(moving)) return false;
      moving.clear();
    }
  }
  std::swap(fd_, bigger->fd_);
  std::swap(capacity_, bigger->capacity_);
  std::swap(size_, bigger->size_);
  return true;
}

}  // namespace wispen::claudesession::detail
