#include "pkg/morvellanobserve/fold_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace wispen::morvellanobserve {

// The free stretches are kept twice: by offset, so that a stretch given
// back merges with its neighbours, and by size, so that a new region takes
// the smallest stretch it fits in (the lowest such one on a tie).
struct FoldSpill::State {
  int fd = -1;
  mutable std::mutex mu;
  uint64_t file_bytes = 0;  // the end of the last stretch handed out
  uint64_t live_bytes = 0;
  std::map<uint64_t, uint64_t> free_at;                   // offset -> size
  std::set<std::pair<uint64_t, uint64_t>> free_by_size;  // (size, offset)

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // A stretch of `size` bytes (size > 0) for a new region.
  uint64_t Take(uint64_t size) {
    std::lock_guard lock(mu);
    live_bytes += size;
    auto fit = free_by_size.lower_bound({size, 0});
    if (fit == free_by_size.end()) {
      const uint64_t at = file_bytes;
      file_bytes += size;
      return at;
    }
    const auto [free_size, at] = *fit;
    free_by_size.erase(fit);
    free_at.erase(at);
    if (free_size > size) {
      free_at.emplace(at + size, free_size - size);
      free_by_size.emplace(free_size - size, at + size);
    }
    return at;
  }

  // Takes back a stretch Take handed out: merged with the free stretches
  // beside it, and cut off the file when it ends the file.
  void Give(uint64_t at, uint64_t size) {
    std::lock_guard lock(mu);
    live_bytes -= size;
    auto next = free_at.lower_bound(at);
    if (next != free_at.end() && next->first == at + size) {
      size += next->second;
      free_by_size.erase({next->second, next->first});
      next = free_at.erase(next);
    }
    if (next != free_at.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        at = prev->first;
        size += prev->second;
        free_by_size.erase({prev->second, prev->first});
        free_at.erase(prev);
      }
    }
    if (at + size == file_bytes) {
      // Every live stretch lies below `at`: no write runs past it.
      file_bytes = at;
      while (::ftruncate(fd, static_cast<off_t>(at)) != 0 && errno == EINTR) {
      }
      return;
    }
    free_at.emplace(at, size);
    free_by_size.emplace(size, at);
  }
};

std::shared_ptr<FoldSpill> FoldSpill::Open() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  path += "/wispen-fold-spill-XXXXXX";
  // mkostemp creates the file 0600; it is unlinked at once, so that only
  // this process's descriptor reaches it and it goes when that closes.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  std::shared_ptr<FoldSpill> spill(new FoldSpill());
  spill->s_ = std::make_unique<State>();
  spill->s_->fd = fd;
  return spill;
}

FoldSpill::~FoldSpill() = default;

FoldSpill::Handle FoldSpill::Put(std::string_view bytes) {
  if (bytes.empty()) return std::make_shared<const Region>(shared_from_this(), 0, 0);
  const uint64_t at = s_->Take(bytes.size());
  // Regions own disjoint stretches, so writes run outside the lock.
  const char* p = bytes.data();
  size_t left = bytes.size();
  uint64_t to = at;
  while (left > 0) {
    const ssize_t w = ::pwrite(s_->fd, p, left, static_cast<off_t>(to));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s_->Give(at, bytes.size());
      return nullptr;
    }
    p += w;
    left -= static_cast<size_t>(w);
    to += static_cast<uint64_t>(w);
  }
  return std::make_shared<const Region>(shared_from_this(), at, bytes.size());
}

bool FoldSpill::Get(const Region& region, std::string& out) const {
  out.clear();
  if (&region.file() != this) return false;
  out.resize(region.size());
  char* p = out.data();
  size_t left = out.size();
  uint64_t from = region.offset();
  while (left > 0) {
    const ssize_t r = ::pread(s_->fd, p, left, static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.clear();
      return false;
    }
    p += r;
    left -= static_cast<size_t>(r);
    from += static_cast<uint64_t>(r);
  }
  return true;
}

uint64_t FoldSpill::FileBytes() const {
  std::lock_guard lock(s_->mu);
  return s_->file_bytes;
}

uint64_t FoldSpill::LiveBytes() const {
  std::lock_guard lock(s_->mu);
  return s_->live_bytes;
}

FoldSpill::Region::~Region() {
  if (file_ && size_ > 0) file_->s_->Give(offset_, size_);
}

}  // namespace wispen::morvellanobserve
