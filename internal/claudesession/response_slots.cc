#include "internal/claudesession/response_slots.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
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

// An unlinked, owner-only file in `dir`; -1 when none can be made.
int OpenUnlinked(const std::filesystem::path& dir) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string tmpl = (dir / "wispen-responses-XXXXXX").string();
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

std::unique_ptr<ResponseSlotFile> ResponseSlotFile::Create(const std::filesystem::path& dir,
                                                           size_t entries) {
  size_t capacity = 1024;
  while (capacity < 2 * entries) capacity *= 2;
  int fd = OpenUnlinked(dir);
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
  size_t slot = 0;
  bool used = false;
  if (!Probe(digest, slot, used)) return false;
  if (!used) return true;
  char s[kSlot];
  if (!ReadAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return false;
  found = Decode(s);
  return true;
}

bool ResponseSlotFile::Put(const ResponseDigest& digest, const PackedUsage& usage) {
  size_t slot = 0;
  bool used = false;
  if (!Probe(digest, slot, used)) return false;
  if (!used && (size_ + 1) * 2 > capacity_) {
    // At most half the slots are taken, so probe runs stay short.
    if (!Grow()) return false;
    if (!Probe(digest, slot, used)) return false;
  }
  char s[kSlot];
  Encode(s, digest, usage);
  if (!WriteAt(fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return false;
  if (!used) ++size_;
  return true;
}

bool ResponseSlotFile::Grow() {
  auto bigger = Create(dir_, capacity_);  // twice the slots of this one
  if (!bigger) return false;
  constexpr size_t kChunk = 4096;
  std::vector<char> chunk(kChunk * kSlot);
  for (size_t at = 0; at < capacity_; at += kChunk) {
    size_t n = std::min(kChunk, capacity_ - at);
    if (!ReadAt(fd_, chunk.data(), n * kSlot, static_cast<off_t>(at * kSlot))) return false;
    for (size_t k = 0; k < n; ++k) {
      const char* s = chunk.data() + k * kSlot;
      if (s[kUsedAt] == 0) continue;
      ResponseDigest d;
      std::memcpy(d.data(), s, d.size());
      size_t slot = 0;
      bool used = false;
      if (!bigger->Probe(d, slot, used)) return false;
      if (!WriteAt(bigger->fd_, s, kSlot, static_cast<off_t>(slot * kSlot))) return false;
      ++bigger->size_;
    }
  }
  std::swap(fd_, bigger->fd_);
  std::swap(capacity_, bigger->capacity_);
  std::swap(size_, bigger->size_);
  return true;
}

}  // namespace wispen::claudesession::detail
