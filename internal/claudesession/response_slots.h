// A hash table of response usage figures kept in an unlinked temporary file
// with fixed-size slots, so that a collection pass over any number of
// transcripts holds a bounded amount of memory for what it has counted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/claudesession/mapping.h"

namespace wispen::claudesession::detail {

class ResponseSlotFile {
 public:
  // A table for at least `entries` responses in a new unlinked file in
  // `dir` (created owner-only); null when no such file can be made.
  static std::unique_ptr<ResponseSlotFile> Create(const std::filesystem::path& dir,
                                                  size_t entries);
  ~ResponseSlotFile();
  ResponseSlotFile(const ResponseSlotFile&) = delete;
  ResponseSlotFile& operator=(const ResponseSlotFile&) = delete;

  // The figures held for `digest`. False when the file could not be read.
  bool Find(const ResponseDigest& digest, std::optional<PackedUsage>& found);
  // Stores `usage` for `digest` (replacing what it held). False when the
  // file could not be read or written; the table is then as it was.
  bool Put(const ResponseDigest& digest, const PackedUsage& usage);
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  ResponseSlotFile(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {}
  // The slot holding `digest`, or the first empty one of its probe run;
  // `used` tells which. False on a read failure.
  bool Probe(const ResponseDigest& digest, size_t& slot, bool& used);
  bool Grow();

  int fd_ = -1;
  size_t capacity_ = 0;  // a power of two
  size_t size_ = 0;
  std::filesystem::path dir_;
};

}  // namespace wispen::claudesession::detail
