#include "pkg/morvellanobserve/fold/fold_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve {

// The free stretches are kept twice: by offset, so that a stretch given
// back merges with its neighbours, and by size, so that a new region takes
// the smallest stretch it fits in (the lowest such one on a tie).
struct FoldSpill::State {
  static constexpr uint64_t kCutBytes = uint64_t{1} << 20;
  int fd = -1;
  mutable std::mutex mu;
  uint64_t file_bytes = 0;  // the end of the last stretch handed out
  uint64_t disk_bytes = 0;  // the file's size: file_bytes and a free end not yet cut off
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
      disk_bytes = std::max(disk_bytes, file_bytes);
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
      // Every live stretch lies below `at`: no write runs past it. The
      // file is cut back once its free end is large, or nothing is live: a
      // cut for each region given back would cost a truncation each when a
      // whole pass goes.
      file_bytes = at;
      if (live_bytes == 0 || disk_bytes - at >= kCutBytes) {
        while (::ftruncate(fd, static_cast<off_t>(at)) != 0 && errno == EINTR) {
        }
        disk_bytes = at;
      }
      return;
    }
    free_at.emplace(at, size);
    free_by_size.emplace(size, at);
  }
};

std::shared_ptr<FoldSpill> FoldSpill::Open() {
  const int fd = sys::OpenUnlinkedFile(sys::TempFolder(), "wispen-fold-spill-");
  if (fd < 0) return nullptr;
  std::shared_ptr<FoldSpill> spill(new FoldSpill());
  spill->s_ = std::make_unique<State>();
  spill->s_->fd = fd;
  return spill;
}

FoldSpill::~FoldSpill() = default;

FoldSpill::Handle FoldSpill::Put(std::string_view bytes) {
  if (bytes.empty()) return Handle(new Region(shared_from_this(), 0, 0));
  const uint64_t at = s_->Take(bytes.size());
  // Regions own disjoint stretches, so writes run outside the lock.
  if (!sys::WriteAllAt(s_->fd, bytes.data(), bytes.size(), at)) {
    s_->Give(at, bytes.size());
    return nullptr;
  }
  return Handle(new Region(shared_from_this(), at, bytes.size()));
}

bool FoldSpill::Get(const Region& region, std::string& out) const {
  out.clear();
  if (&region.file() != this) return false;
  out.resize(region.size());
  if (sys::ReadAllAt(s_->fd, out.data(), out.size(), region.offset())) return true;
  out.clear();
  return false;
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
