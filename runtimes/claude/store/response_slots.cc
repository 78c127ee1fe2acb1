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
    ssize_t w = ::pwrite(fd, buf + put, n - put, at + static_cast<off_t>(put));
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

// Neighbouring responses whose slots lie at most this far apart share one
// read and write; a run reads this many slots past its last response for
// the probes.
constexpr size_t kGap = 64;
constexpr size_t kTail = 64;
// The most slots one run reads (320 KiB).
constexpr size_t kMaxSpan = 4096;

}  // namespace

std::function<ssize_t(int, void*, size_t, off_t)> SlotRead =
    [](int fd, void* buf, size_t n, off_t at) { return ::pread(fd, buf, n, at); };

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

bool ResponseSlotFile::Insert(const ResponseDigest& digest, const PackedUsage& usage) {
  size_t slot = 0;
  bool used = false;
  if (!Probe(digest, slot, used)) return false;
  char s[kSlot];
  Encode(s, digest, usage);
  if (!WriteAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return false;
  if (!used) ++size_;
  Note(digest);
  return true;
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
  std::vector<size_t> later;  // those whose probe leaves their run
  std::vector<char> buf;
  size_t done_to = 0;  // slots below this were written by an earlier run
  for (size_t i = 0; i < order.size();) {
    const size_t start = order[i].first;
    if (start < done_to) {
      later.push_back(order[i].second);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < order.size() && order[j].first - order[j - 1].first <= kGap &&
           order[j].first + kTail - start <= kMaxSpan) {
      ++j;
    }
    const size_t end = std::min(capacity_, order[j - 1].first + kTail);
    const size_t span = end - start;
    buf.resize(span * kSlot);
    if (!ReadAt(fd_, buf.data(), buf.size(), static_cast<off_t>(start * kSlot))) return false;
    for (size_t k = i; k < j; ++k) {
      size_t p = order[k].first - start;
      while (p < span && buf[p * kSlot + kUsedAt] != 0) ++p;
      const Fresh& f = fresh[order[k].second];
      if (p == span) {
        later.push_back(order[k].second);
        continue;
      }
      Encode(buf.data() + p * kSlot, f.first, f.second);
      ++size_;
      Note(f.first);
    }
    if (!WriteAt(fd_, buf.data(), buf.size(), static_cast<off_t>(start * kSlot))) return false;
    done_to = end;
    i = j;
  }
  for (size_t k : later) {
    if (!Insert(fresh[k].first, fresh[k].second)) return false;
  }
  return true;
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
