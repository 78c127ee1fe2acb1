// A read-only view of part of an open file through a private mapping, read
// under a guard: a file cut short under the view (another process truncating
// it) makes the guarded read report failure instead of ending the process
// with SIGBUS. Knows nothing of what the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wispen::sys {

class MappedRange {
 public:
  // Maps `length` bytes of `fd` from `offset` read-only (a private mapping
  // from the page that holds `offset`), and takes over SIGBUS while any view
  // exists in the process. Nullopt when `length` is 0, the file cannot be
  // mapped, or the handler cannot be installed.
  static std::optional<MappedRange> Map(int fd, int64_t offset, size_t length);

  MappedRange(MappedRange&& other) noexcept;
  MappedRange& operator=(MappedRange&&) = delete;
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;
  // Unmaps the view; the last view of the process gives SIGBUS back to the
  // action it had before the first.
  ~MappedRange();

  // The mapped bytes from `offset`. Read them only inside Read.
  std::string_view bytes() const { return {data_, length_}; }

  // Calls `read()` on this thread with reads of the view guarded, and gives
  // true when it returned, false when it touched a page of the view the file
  // no longer reaches (the call is abandoned where it stood). `read` must
  // only read the view and write memory the caller owns: no allocation, no
  // lock, nothing that an abandoned call would leave half done. A fault of
  // this view inside a guarded read of another view abandons both. A SIGBUS
  // outside the views, on another thread or outside Read keeps the action it
  // had before the first view was made.
  template <class F>
  bool Read(F&& read) const {
    return ReadGuarded(
        [](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
        static_cast<void*>(&read));
  }

 private:
  MappedRange(void* base, size_t mapped, const char* data, size_t length)
      : base_(base), mapped_(mapped), data_(data), length_(length) {}
  bool ReadGuarded(void (*call)(void*), void* arg) const;

  void* base_ = nullptr;  // the page-aligned start of the mapping
  size_t mapped_ = 0;     // its length
  const char* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace wispen::sys
