// The digest of a log's tail that writers keep in the log's lock file: where
// the candidate lines of the searched tail lie and hashes of what the
// duplicate rule compares, so that a process's first check reads only the
// lines that may match. The digest only narrows which lines are read: every
// verdict comes from the log's own bytes, so a stale, torn or forged digest
// can at worst let a duplicate through. Private to this folder's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"

namespace wispen::morvellanobserve::dedupedigest {

// A candidate line of the log: [offset, offset + length) with its line
// break at offset + length, and the hashes of its candidate's key, harness
// and call id (0 for an empty call id).
struct DigestEntry {
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t key = 0;
  uint64_t harness = 0;
  uint64_t call = 0;
  bool operator==(const DigestEntry&) const = default;
};

// What a digest says of the log with identity `dev`/`ino`: its first
// `covered` bytes end in a line break, the last up to kTailHashBytes of them
// hash to `tail_hash`, and `entries` (ascending, apart) are its candidate
// lines that end after covered - kDedupeTailBytes.
struct TailDigest {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t covered = 0;
  uint64_t tail_hash = 0;
  std::vector<DigestEntry> entries;
};

// How many bytes before `covered` tail_hash covers.
inline constexpr int64_t kTailHashBytes = 64;
// The largest digest read or written, far above what a searched tail's
// candidates need (a candidate line is some 60 bytes at the least).
inline constexpr int64_t kMaxDigestBytes = 262144;

// A 64-bit hash of `bytes`, never 0.
uint64_t DigestHash(std::string_view bytes);

// The entry of the line at [offset, offset + length) whose candidate is `c`.
DigestEntry EntryOf(int64_t offset, int64_t length, const detail::DedupeCandidate& c);

// The digest's bytes: a header, the entries, and a checksum of both.
std::string EncodeDigest(const TailDigest& digest);

// The digest `bytes` hold; nullopt when they are not exactly one whole
// digest whose checksum holds and whose entries are ascending, apart, of
// non-zero length and end before `covered`.
std::optional<TailDigest> DecodeDigest(std::string_view bytes);

// The digest the lock file open as `digest_fd` holds, read from offset 0;
// nullopt when it holds none (an empty file, one above kMaxDigestBytes, or
// bytes DecodeDigest refuses).
std::optional<TailDigest> ReadDigest(int digest_fd);

// Writes `digest` over the lock file's content (one write from offset 0, then
// the file cut to its length when it was longer). False when a step failed: what is left then
// fails the next read's checks.
bool WriteDigest(int digest_fd, const TailDigest& digest);

// The first check of the log open as `fd` in state `file` (a regular file)
// with the digest in the lock file open as `digest_fd`, under the log lock:
// exactly the verdict and `end` of the scan of the whole tail (see
// ScanTailOnce in dedupe.cc), reading the lines the digest leaves in doubt,
// the line the tail's start cuts and the bytes appended after the digest.
// Without a usable digest the whole tail is read. `next` becomes the digest
// of the log as `file` when the check saw every line it needs (no
// duplicate, the log ending in a line break), nullopt otherwise. Nullopt
// when the log could not be read.
std::optional<bool> CheckWithDigest(int fd, int digest_fd, const LogFileState& file,
                                    const detail::DedupeCandidate& fresh,
                                    std::string_view fresh_line, int64_t window, int8_t& end,
                                    std::optional<TailDigest>& next);

// The entry of the line `line` (without its line break) at `offset`, when it
// has a candidate.
std::optional<DigestEntry> EntryOfLine(int64_t offset, std::string_view line);

// The hash of the log's bytes [max(0, covered - kTailHashBytes), covered)
// read through `fd`; nullopt when they could not be read.
std::optional<uint64_t> TailHashAt(int fd, int64_t covered);

}  // namespace wispen::morvellanobserve::dedupedigest
