// A list of values that grows by blocks, for the long lists the views and
// reports keep per record of a log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace wispen::morvellanobserve {

// A list that grows by blocks of kBlock entries once it holds that many:
// a large fold grows without copying what it holds (a vector's growth
// holds the old entries and twice as many new ones at once) and keeps at
// most one block unused, where a vector keeps up to as many as it holds.
template <class T>
class FoldArray {
 public:
  static constexpr size_t kShift = 12;
  static constexpr size_t kBlock = size_t{1} << kShift;
  FoldArray() = default;
  FoldArray(const FoldArray&) = default;
  FoldArray& operator=(const FoldArray&) = default;
  // A list moved from is left empty (its count with its blocks).
  FoldArray(FoldArray&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
  }
  FoldArray& operator=(FoldArray&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  const T& operator[](size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  void push_back(const T& v) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back();
    std::vector<T>& b = blocks_.back();
    // A copied block holds no room to spare: it grows as a new one does.
    if (b.size() == b.capacity()) b.reserve(std::min(kBlock, std::max<size_t>(16, b.size() * 2)));
    b.push_back(v);
    ++size_;
  }
  // Grows to `n` entries, the new ones T{} (never shrinks).
  void grow_to(size_t n) {
    while (size_ < n) push_back(T{});
  }
  // The entries block by block: `each(data, count)` in order.
  template <class Each>
  void for_each_block(Each&& each) const {
    for (const std::vector<T>& b : blocks_) each(b.data(), b.size());
  }
  // Appends `n` entries copied from `bytes` (n * sizeof(T) of them), into
  // blocks that hold no room to spare.
  void append_bytes(const void* bytes, size_t n)
    requires std::is_trivially_copyable_v<T>
  {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back();
      std::vector<T>& b = blocks_.back();
      const size_t take = std::min(n, kBlock - b.size());
      const size_t at = b.size();
      b.reserve(at + take);
      b.resize(at + take);
      std::memcpy(static_cast<void*>(b.data() + at), p, take * sizeof(T));
      p += take * sizeof(T);
      n -= take;
      size_ += take;
    }
  }

 private:
  std::vector<std::vector<T>> blocks_;
  size_t size_ = 0;
};

}  // namespace wispen::morvellanobserve
