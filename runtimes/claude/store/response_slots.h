// A hash table of response usage figures kept in an unlinked temporary file
// with fixed-size slots, so that a collection pass over any number of
// transcripts holds a bounded amount of memory for what it has counted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtimes/claude/store/mapping.h"

namespace wispen::claudesession::detail {

// The positioned read and write the slot file uses (pread and pwrite unless
// replaced).
extern std::function<ssize_t(int fd, void* buf, size_t n, off_t at)> SlotRead;
extern std::function<ssize_t(int fd, const void* buf, size_t n, off_t at)> SlotWrite;

class ResponseSlotFile {
 public:
  using Fresh = std::pair<ResponseDigest, PackedUsage>;

  // A table for at least `entries` responses in a new unlinked file in
  // `dir` (created owner-only); null when no such file can be made.
  static std::unique_ptr<ResponseSlotFile> Create(const std::filesystem::path& dir, size_t entries);
  ~ResponseSlotFile();
  ResponseSlotFile(const ResponseSlotFile&) = delete;
  ResponseSlotFile& operator=(const ResponseSlotFile&) = delete;

  // False when the file surely holds no figures for `digest` (a filter of a
  // fixed size answers without reading; true may also be a miss).
  bool MayHold(const ResponseDigest& digest) const;
  // The figures held for `digest`. False when the file could not be read.
  bool Find(const ResponseDigest& digest, std::optional<PackedUsage>& found);
  enum class RaiseOutcome {
    kStored,     // the file holds `usage` or larger figures for the digest
    kUnwritten,  // not stored; `held` is what the file holds for it, if anything
    kUnread,     // the file could not be read: what it holds is not known
  };
  // Stores `usage` for `digest` unless the digest holds a larger or equal
  // output count already; `held` gets the figures held before (none for a
  // new digest). The table is as it was unless the outcome is kStored.
  RaiseOutcome Raise(const ResponseDigest& digest, const PackedUsage& usage,
                     std::optional<PackedUsage>& held);
  // Adds responses the file does not hold, many at once: sorted by slot,
  // neighbours share one read and one write, and so do runs of them close
  // together. False on a read or write failure (some may have been added).
  bool AddFresh(std::vector<Fresh>& fresh);
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  ResponseSlotFile(int fd, size_t capacity);
  // The slot holding `digest`, or the first empty one of its probe run;
  // `used` tells which. False on a read failure.
  bool Probe(const ResponseDigest& digest, size_t& slot, bool& used);
  bool Grow();
  void Note(const ResponseDigest& digest);

  int fd_ = -1;
  size_t capacity_ = 0;  // a power of two
  size_t size_ = 0;
  std::filesystem::path dir_;
  bool filtered_ = true;  // false for the table a growth fills
  std::vector<uint64_t> filter_;
};

}  // namespace wispen::claudesession::detail
