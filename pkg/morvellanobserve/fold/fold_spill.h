// Room on disk for what the views keep per record of a long log and use
// rarely: a fold of a session that has been quiet for a while, the full
// blocks of a list of times, the line places of a quiet session. It is one
// unlinked temporary file, written and read with pwrite and pread (its
// pages are the kernel's cache, not the process's memory), whose stretches
// are handed out as regions and taken back when the last handle on one
// goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

  // The end of the file's last stretch in use (the file itself runs on past
  // it by a free end of less than 1 MiB until that grows or nothing is
  // live) and the bytes its live regions hold.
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

// A list of plain values that can be set aside in a FoldSpill while it is
// not used: its next use through values() or push_back reads it back whole
// first; size() and empty() do not. A copy made while it is set aside
// shares the region and reads it back on its own. Reading back changes the
// list: a list set aside is not for several threads at once.
template <class T>
class SetAsideList {
  static_assert(std::is_trivially_copyable_v<T>, "the values are written and read back as bytes");

 public:
  size_t size() const { return region_ ? count_ : values_.size(); }
  bool empty() const { return size() == 0; }
  void push_back(const T& value) { values().push_back(value); }
  // The values, read back first when they are set aside.
  std::vector<T>& values() {
    if (region_) [[unlikely]]
      ReadBack();
    return values_;
  }
  // Writes the values into `spill` and frees their memory. True at once for
  // a list set aside already; false, the list unchanged, when `spill` is
  // null or the write fails.
  bool SetAside(const std::shared_ptr<FoldSpill>& spill) {
    if (region_) return true;
    if (!spill) return false;
    FoldSpill::Handle region = spill->Put(std::string_view(
        reinterpret_cast<const char*>(values_.data()), values_.size() * sizeof(T)));
    if (!region) return false;
    count_ = values_.size();
    values_ = std::vector<T>();  // gives the memory back, as clear() would not
    region_ = std::move(region);
    return true;
  }
  bool SetAsideNow() const { return region_ != nullptr; }
  // Whether reading the values back failed: the list then went on empty.
  // It stays true for the list and the copies made of it afterwards.
  bool Lost() const { return lost_; }

 private:
  std::vector<T> values_;     // empty while set aside
  FoldSpill::Handle region_;  // set while set aside
  size_t count_ = 0;          // the values set aside
  bool lost_ = false;

  [[gnu::cold]] void ReadBack() {
    const FoldSpill::Handle region = std::move(region_);
    region_ = nullptr;
    std::string bytes;
    if (region->file().Get(*region, bytes) && bytes.size() == count_ * sizeof(T)) {
      values_.resize(count_);
      if (count_ > 0) std::memcpy(static_cast<void*>(values_.data()), bytes.data(), bytes.size());
      return;
    }
    lost_ = true;
  }
};

}  // namespace wispen::morvellanobserve
