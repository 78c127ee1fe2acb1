// Room on disk for what the views keep per record of a long log and use
// rarely: a fold of a session that has been quiet for a while, the full
// blocks of a list of times. It is one unlinked temporary file, written and
// read with pwrite and pread (its pages are the kernel's cache, not the
// process's memory), whose stretches are handed out as regions and taken
// back when the last handle on one goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wispen::morvellanobserve {

class FoldSpill : public std::enable_shared_from_this<FoldSpill> {
 public:
  // Bytes set aside in the file. A region never changes once written; it
  // holds its file, and its stretch is free again when its last handle
  // goes.
  class Region;
  using Handle = std::shared_ptr<const Region>;

  // A new file in $TMPDIR (or /tmp), created private to the user and
  // unlinked at once; null when none can be made (the caller then keeps
  // what it would set aside in memory).
  static std::shared_ptr<FoldSpill> Open();

  FoldSpill(const FoldSpill&) = delete;
  FoldSpill& operator=(const FoldSpill&) = delete;
  ~FoldSpill();

  // Writes `bytes` into a free stretch (reusing freed ones first); null
  // when the write fails. Safe from several threads.
  Handle Put(std::string_view bytes);
  // Reads a region back whole into `out`; false when the read fails.
  bool Get(const Region& region, std::string& out) const;

  // The file's size and the bytes its live regions hold.
  uint64_t FileBytes() const;
  uint64_t LiveBytes() const;

 private:
  FoldSpill() = default;
  struct State;
  std::unique_ptr<State> s_;
  friend class Region;
};

class FoldSpill::Region {
 public:
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  const FoldSpill& file() const { return *file_; }

 private:
  // Only the file hands out its stretches.
  friend class FoldSpill;
  Region(std::shared_ptr<FoldSpill> file, uint64_t offset, uint64_t size)
      : file_(std::move(file)), offset_(offset), size_(size) {}
  std::shared_ptr<FoldSpill> file_;
  uint64_t offset_ = 0, size_ = 0;
};

}  // namespace wispen::morvellanobserve
