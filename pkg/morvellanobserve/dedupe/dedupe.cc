#include "pkg/morvellanobserve/dedupe/dedupe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/json/syntax.h"
#include "lib/json/writer.h"
#include "lib/sys/cpu.h"
#include "lib/sys/mapped.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_digest.h"
#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

using dedupescan::AppendBlockAt;
using dedupescan::CallIdFoundRaw;
using dedupescan::CandidateOfSkim;
using dedupescan::LastBreakBefore;
using dedupescan::MayBeRepeatedBy;
using dedupescan::MayHoldCandidate;
using dedupescan::PieceRepeated;
using dedupescan::PieceRepeatedAfterBytes;
using dedupescan::PieceRuledOutByBytes;
using dedupescan::SameHarnessEnd;
using dedupescan::Skimmer;


// One piece of the tail between line breaks: [begin, end) in file offsets,
// and what is known of it. A piece not yet judged is judged only when its
// bytes may match the line being checked.
struct TailPiece {
  enum class State : uint8_t { kUnknown, kNone, kCandidate };
  int64_t begin = 0;
  int64_t end = 0;
  bool terminated = false;  // a line break follows
  State state = State::kUnknown;
  size_t key_hash = 0;  // of candidate.key, compared before the key itself
  detail::DedupeCandidate candidate;
};

size_t KeyHash(const std::string& key) { return std::hash<std::string>{}(key); }

// The judged candidates of one key hash: how many there are, and how many
// carry each harness and each call id (by the id's hash). A line that none
// of them can repeat (no candidate with its call id's hash, none of another
// harness) is answered without a walk; two keys or two call ids sharing a
// hash only make that walk happen, and the walk compares the candidates
// themselves.
struct KeyTally {
  uint32_t count = 0;
  std::vector<std::pair<std::string, uint32_t>> harnesses;  // a few per key
  std::unordered_map<size_t, uint32_t> calls;               // non-empty ids

  void Count(const detail::DedupeCandidate& c, int delta) {
    count += static_cast<uint32_t>(delta);
    auto h = std::find_if(harnesses.begin(), harnesses.end(),
                          [&](const auto& e) { return e.first == c.harness; });
    if (h == harnesses.end()) h = harnesses.insert(h, {c.harness, 0});
    h->second += static_cast<uint32_t>(delta);
    if (h->second == 0) harnesses.erase(h);
    if (c.call_id.empty()) return;
    auto it = calls.try_emplace(KeyHash(c.call_id), 0).first;
    it->second += static_cast<uint32_t>(delta);
    if (it->second == 0) calls.erase(it);
  }

  // False when no candidate of the hash can be repeated by `fresh`.
  bool MayMatch(const detail::DedupeCandidate& fresh) const {
    if (!fresh.call_id.empty() && calls.contains(KeyHash(fresh.call_id))) return true;
    for (const auto& [harness, n] : harnesses) {
      if (harness != fresh.harness) return true;
    }
    return false;
  }
};

// How many bytes before the searched tail a cache keeps before dropping them.
constexpr int64_t kDeadTailBytes = 2 * kDedupeTailBytes;

// What this process knows of one log's last kDedupeTailBytes.
struct TailCache {
  LogFileState file;
  int64_t window_start = 0;  // file offset where the searched tail begins
  int64_t buffer_start = 0;  // file offset of bytes[0]; at most window_start
  std::string bytes;         // the file from buffer_start to file.size
  std::deque<TailPiece> pieces;
  uint64_t last_use = 0;
  // No check has walked the pieces since the tail was read.
  bool first_check = false;
  // Only scanned once, by the first check of the log in this process: no
  // bytes or pieces are held, and the next check reads the tail.
  bool scanned = false;
  // Of a scanned log: whether the scan read its last byte and that byte was
  // a line break (1) or something else (0); -1 when the scan stopped early.
  int8_t scanned_end = -1;
  // Pieces not judged yet, and the judged candidates by key hash, so that a
  // line whose key no piece has is answered without a walk.
  size_t unknown = 0;
  std::unordered_map<size_t, KeyTally> key_counts;

  // Counts `p` in (+1) or out (-1) of the tallies above.
  void Count(const TailPiece& p, int delta) {
    if (p.state == TailPiece::State::kUnknown) {
      unknown += static_cast<size_t>(delta);
    } else if (p.state == TailPiece::State::kCandidate) {
      auto it = key_counts.try_emplace(p.key_hash).first;
      it->second.Count(p.candidate, delta);
      if (it->second.count == 0) key_counts.erase(it);
    }
  }
  void Clear() {
    pieces.clear();
    unknown = 0;
    key_counts.clear();
  }

  std::string_view Bytes(const TailPiece& p) const {
    return std::string_view(bytes).substr(static_cast<size_t>(p.begin - buffer_start),
                                          static_cast<size_t>(p.end - p.begin));
  }

  // Splits bytes from `from` (a file offset) to the end into pieces.
  void Split(int64_t from) {
    std::string_view all(bytes);
    int64_t at = from;
    const int64_t end = buffer_start + static_cast<int64_t>(all.size());
    while (at < end) {
      size_t nl = all.find('\n', static_cast<size_t>(at - buffer_start));
      // Made in its place: a piece holds a candidate's strings, which a move
      // would copy member by member.
      TailPiece& p = pieces.emplace_back();
      p.begin = at;
      if (nl == std::string_view::npos) {
        p.end = end;
        Count(p, 1);
        break;
      }
      p.end = buffer_start + static_cast<int64_t>(nl);
      p.terminated = true;
      Count(p, 1);
      at = buffer_start + static_cast<int64_t>(nl) + 1;
    }
  }

  // Moves the searched tail's start to the last kDedupeTailBytes of the file.
  void Slide() {
    const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
    if (start <= window_start) return;
    window_start = start;
    while (!pieces.empty() && pieces.front().terminated && pieces.front().end < start) {
      Count(pieces.front(), -1);
      pieces.pop_front();
    }
    if (!pieces.empty() && pieces.front().begin < start) {
      // The line the window now starts in is searched from the cut on.
      TailPiece& p = pieces.front();
      Count(p, -1);
      p.begin = start;
      p.state = TailPiece::State::kUnknown;
      p.candidate = {};
      Count(p, 1);
    }
    // Drop bytes before the window once they are twice the window: each
    // drop moves the window's bytes, so it comes once per two windows
    // appended rather than once per window.
    if (window_start - buffer_start > kDeadTailBytes) {
      bytes.erase(0, static_cast<size_t>(window_start - buffer_start));
      buffer_start = window_start;
    }
  }
};

constexpr size_t kMaxCachedLogs = 8;

// The digest of one log's tail that this process read or made in its first
// check of the log, kept up to date with the lines it appends, to be written
// back to the lock file before the lock is released.
struct PendingDigest {
  std::string path;    // empty: none
  LogFileState state;  // the log the digest describes (covered is its size)
  dedupedigest::TailDigest digest;
  bool dirty = false;  // differs from what the lock file holds
  // The hash of the log's last kTailHashBytes as `state`, when the last
  // append wrote them all: the save then reads nothing of the log.
  std::optional<uint64_t> tail_hash;
  // The line the last check judged (its hash and size) and its entry's
  // hashes when it has a candidate, so that its append needs no skim.
  bool have_memo = false;
  uint64_t memo_hash = 0;
  size_t memo_size = 0;
  std::optional<dedupedigest::DigestEntry> memo_entry;

  bool For(const std::filesystem::path& log_path) const {
    return !path.empty() && path == log_path.native();
  }
  void Drop() {
    path.clear();
    digest.entries.clear();
    dirty = false;
    tail_hash.reset();
    have_memo = false;
  }
  void Memo(std::string_view line, const detail::DedupeCandidate* c) {
    have_memo = true;
    memo_hash = dedupedigest::DigestHash(line);
    memo_size = line.size();
    if (c != nullptr) {
      memo_entry = dedupedigest::EntryOf(0, 0, *c);
    } else {
      memo_entry.reset();
    }
  }
};

struct TailCaches {
  std::mutex mu;
  std::map<std::string, TailCache> by_path;
  uint64_t clock = 0;
  // The line the last check judged and what it found, so that the piece the
  // same line becomes when it is appended starts out judged.
  std::string checked_line;
  std::optional<detail::DedupeCandidate> checked;
  size_t checked_hash = 0;
  bool have_checked = false;
  PendingDigest digest;

  void Remember(std::string_view line, std::optional<detail::DedupeCandidate> c) {
    checked_line.assign(line);
    checked_hash = c ? KeyHash(c->key) : 0;
    checked = std::move(c);
    have_checked = true;
  }

  // Remember, when the memo can serve: NoteEndpointAppend reads it only for
  // a log whose tail the cache holds. For a log only scanned, or not held,
  // the copy of the line would never be read: the memo is dropped instead.
  void RememberFor(const std::filesystem::path& log_path, std::string_view line,
                   std::optional<detail::DedupeCandidate> c) {
    const auto it = by_path.find(log_path.native());
    if (it != by_path.end() && !it->second.scanned) {
      Remember(line, std::move(c));
      return;
    }
    have_checked = false;
    checked.reset();
  }
};

TailCaches& Caches() {
  static auto* caches = new TailCaches();
  return *caches;
}

LogFileState StateOf(const struct stat& st) {
  LogFileState s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// Fills `cache` from the open log: one read of its tail into the reused
// buffer. False when nothing could be read of a non-empty tail.
bool Load(TailCache& cache, int fd, const LogFileState& file) {
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  cache.file = file;
  cache.window_start = start;
  cache.buffer_start = start;
  cache.first_check = true;
  cache.scanned = false;
  cache.Clear();
  const size_t want = static_cast<size_t>(file.size - start);
  // Room for the appends that follow up to the next slide, so that the first
  // of them does not copy the tail into a buffer twice its size. Untouched
  // capacity costs no memory.
  constexpr size_t kRoom = static_cast<size_t>(kDedupeTailBytes + kDeadTailBytes) + 65536;
  if (cache.bytes.capacity() < kRoom) {
    cache.bytes = std::string();
    cache.bytes.reserve(kRoom);
  }
  size_t got = 0;
  // The bytes are read straight into the buffer, never zero-filled first.
  cache.bytes.resize_and_overwrite(want, [&](char* buf, size_t n) {
    got = dedupescan::ReadAt(fd, buf, n, start);
    return got;
  });
  if (got == 0 && want != 0) return false;
  if (got != want) {
    // The file shrank while read: judge what was read, and remember nothing.
    cache.file.size = start + static_cast<int64_t>(got);
    cache.file.mtime_nanos = -1;
  }
  cache.Split(start);
  return true;
}

// The bytes the first check reads and filters at a time. A page at a time:
// the read buffer's few pages are the only fresh memory the scan writes,
// whatever the tail's size. (Two pages at a time halve the reads but cost
// the buffer's extra pages and, with the filter judging blocks twice the
// size, more lines judged whole: no faster.) The scan of a mapped tail takes
// the same blocks, so that both judge the same lines.
constexpr size_t kTailBlock = 4096;

// The tail from which mapping it is cheaper than reading it. Mapping costs
// some 5 us whatever the size (the mapping, its page faults and unmapping,
// the handler's installation, a second fstat), reading about 0.15 us a KiB
// more than scanning the mapped bytes: in a fresh process, from the page
// cache, a 64 KiB tail took 49 us read and 53 us mapped, 96 KiB 57-58 us
// either way, 128 KiB 64 us against 62 us and 256 KiB 71-83 us against
// 64 us.
constexpr size_t kMappedTailMinBytes = 96 * 1024;

// The first check of a log in this process (a hook call makes only one):
// its tail read front to back in small blocks through one reused buffer,
// each line judged once it is whole, and nothing kept. The tail is never
// copied whole into fresh memory, whose every page the kernel would fault in.
// `fresh_line` is the line `fresh` is the candidate of. `end` becomes what
// TailCache::scanned_end notes of the log's last byte. Nullopt when nothing
// could be read of a non-empty tail.
std::optional<bool> ScanTail(int fd, const LogFileState& file, const detail::DedupeCandidate& fresh,
                             std::string_view fresh_line, int64_t window, int8_t& end) {
  end = -1;
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  constexpr size_t kBlock = kTailBlock;
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  const bool raw_call_id = CallIdFoundRaw(fresh.call_id);
  SameHarnessEnd same_end(fresh_line, fresh.harness);
  // Holds the unfinished line read so far and the block after it: room for
  // both from the start, so that the second block does not move the first
  // into fresh memory.
  std::string buf;
  buf.reserve(2 * kBlock);
  int64_t at = start;
  bool any = false;
  while (at < file.size) {
    const size_t old = buf.size();
    const size_t got = AppendBlockAt(
        fd, buf, at, static_cast<size_t>(std::min<int64_t>(kBlock, file.size - at)));
    // A file that shrank while read is judged on what was read.
    if (got == 0) break;
    any = true;
    at += static_cast<int64_t>(got);
    // The log's last byte, which tells the writer whether its tail is torn
    // without a read of its own.
    if (at == file.size) end = buf.back() == '\n' ? 1 : 0;
    const std::string_view all(buf);
    size_t from = 0;
    // The filter reads the unfinished line too: a block that passes it (as
    // most of a busy session's do) is split into lines without a search for
    // its last line break first.
    if (needle && !MayHoldCandidate(all, *needle)) {
      // No line here can repeat the fresh one: the whole ones are dropped.
      const size_t last = LastBreakBefore(all, all.size());
      if (last != std::string_view::npos) from = last + 1;
    } else {
      for (size_t nl = all.find('\n', old); nl != std::string_view::npos;
           nl = all.find('\n', from)) {
        if (PieceRepeated(all.substr(from, nl - from), fresh, window, needle, raw_call_id,
                          same_end)) {
          return true;
        }
        from = nl + 1;
      }
    }
    buf.erase(0, from);
  }
  if (!any && file.size > start) return std::nullopt;
  return !buf.empty() && PieceRepeated(buf, fresh, window, needle, raw_call_id, same_end);
}

// Where the scan of a mapped tail stands: offsets into the tail.
struct MappedTailScan {
  std::string_view tail;
  int64_t start = 0;       // the tail's file offset
  size_t line_start = 0;   // the unfinished line's first byte
  size_t taken = 0;        // the end of the blocks taken so far
  size_t next = 0;         // where the next line break of the open block is looked for
  bool open = false;       // the whole lines of the block taken last are being judged
  bool done = false;       // every piece has been looked at
  bool pending = false;    // a line waits for PieceRepeatedAfterBytes
  size_t pending_begin = 0;
  size_t pending_size = 0;
  bool pending_call_absent = false;
  int8_t end = -1;  // as ScanTail's
};

// What the scan of a mapped tail compares each piece with.
struct MappedTailFresh {
  const detail::DedupeCandidate& fresh;
  const std::optional<std::string>& needle;
  bool raw_call_id;
  SameHarnessEnd& same_end;
};

// Takes blocks and pieces as ScanTail does, judging each piece with
// PieceRuledOutByBytes, until one is left for the judgement that allocates
// (`pending`) or the tail is done. Reads the mapped bytes and writes only
// `scan` and the count of `f.same_end`, so that a fault abandons it harmlessly.
void AdvanceMappedTail(MappedTailScan& scan, MappedTailFresh& f) {
  const std::string_view tail = scan.tail;
  auto judge = [&](size_t begin, size_t size) {
    std::string_view line;
    bool call_absent = false;
    if (PieceRuledOutByBytes(tail.substr(begin, size), f.fresh, f.needle, f.raw_call_id,
                             f.same_end, line, call_absent)) {
      return false;
    }
    scan.pending = true;
    scan.pending_begin = static_cast<size_t>(line.data() - tail.data());
    scan.pending_size = line.size();
    scan.pending_call_absent = call_absent;
    return true;
  };
  for (;;) {
    if (scan.open) {
      const void* at = std::memchr(tail.data() + scan.next, '\n', scan.taken - scan.next);
      if (at != nullptr) {
        const auto nl = static_cast<size_t>(static_cast<const char*>(at) - tail.data());
        const size_t begin = scan.line_start;
        scan.line_start = scan.next = nl + 1;
        if (judge(begin, nl - begin)) return;
        continue;
      }
      scan.open = false;
    }
    if (scan.taken == tail.size()) {
      scan.done = true;
      if (scan.line_start < tail.size()) {
        const size_t begin = std::exchange(scan.line_start, tail.size());
        judge(begin, tail.size() - begin);
      }
      return;
    }
    if (detail::BeforeMappedTailBlock) {
      detail::BeforeMappedTailBlock(scan.start + static_cast<int64_t>(scan.taken));
    }
    const size_t old = scan.taken;
    scan.taken += std::min(kTailBlock, tail.size() - old);
    if (scan.taken == tail.size()) scan.end = tail.back() == '\n' ? 1 : 0;
    const std::string_view all = tail.substr(scan.line_start, scan.taken - scan.line_start);
    if (f.needle && !MayHoldCandidate(all, *f.needle)) {
      const size_t last = LastBreakBefore(all, all.size());
      if (last != std::string_view::npos) scan.line_start += last + 1;
    } else {
      scan.open = true;
      scan.next = old;
    }
  }
}

// ScanTail's answer over the tail mapped in memory rather than read into a
// buffer: the pages are the page cache's own, so nothing is copied but the
// few lines the bytes alone do not rule out. Nullopt when the file was cut
// under the mapping (a read of it faulted, or the file is shorter after the
// scan, whose last page would have read as zeros): ScanTail then judges what
// can still be read.
std::optional<bool> ScanMappedTail(const sys::MappedRange& map, int64_t start, int fd,
                                   const LogFileState& file, const detail::DedupeCandidate& fresh,
                                   std::string_view fresh_line, int64_t window, int8_t& end) {
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  SameHarnessEnd same_end(fresh_line, fresh.harness);
  MappedTailFresh f{fresh, needle, CallIdFoundRaw(fresh.call_id), same_end};
  MappedTailScan scan;
  scan.tail = map.bytes();
  scan.start = start;
  // The lines left to the judgement that allocates are copied out first.
  std::string copy;
  bool repeated = false;
  while (!repeated && !(scan.done && !scan.pending)) {
    if (!map.Read([&] { AdvanceMappedTail(scan, f); })) return std::nullopt;
    if (!scan.pending) continue;
    scan.pending = false;
    copy.resize(scan.pending_size);
    if (!map.Read([&] {
          std::memcpy(copy.data(), scan.tail.data() + scan.pending_begin, scan.pending_size);
        })) {
      return std::nullopt;
    }
    repeated = PieceRepeatedAfterBytes(copy, fresh, window, scan.pending_call_absent);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < file.size) return std::nullopt;
  end = scan.end;
  return repeated;
}

// The first check's scan of the log's tail, mapped when that is cheaper
// than reading it, read when the mapping fails or the file is cut under it.
std::optional<bool> ScanTailOnce(int fd, const LogFileState& file,
                                 const detail::DedupeCandidate& fresh, std::string_view fresh_line,
                                 int64_t window, int8_t& end) {
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  const auto length = static_cast<size_t>(file.size - start);
  const detail::TailScan how = detail::TailScanForTests;
  if (how == detail::TailScan::kMapped ||
      (how == detail::TailScan::kChosen && length >= kMappedTailMinBytes)) {
    if (auto map = sys::MappedRange::Map(fd, start, length)) {
      if (auto found = ScanMappedTail(*map, start, fd, file, fresh, fresh_line, window, end)) {
        return found;
      }
    }
  }
  return ScanTail(fd, file, fresh, fresh_line, window, end);
}

bool Matches(TailCache& cache, const detail::DedupeCandidate& fresh, int64_t window) {
  const size_t fresh_hash = KeyHash(fresh.key);
  // Whether a judged piece may match; when none may, only the pieces not
  // judged yet (the cut first line of a slid window, a tail just read) are
  // looked at, and the walk ends after the last of them.
  const auto tally = cache.key_counts.find(fresh_hash);
  const bool judged_may_match = tally != cache.key_counts.end() && tally->second.MayMatch(fresh);
  size_t unjudged = cache.unknown;
  if (unjudged == 0 && !judged_may_match) return false;
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  // The first check after the tail is read leaves unjudged the pieces it can
  // rule out by call id and harness alone: a process that checks once (a
  // hook call) builds no candidate it will not use. Later checks judge them.
  const bool first_check = std::exchange(cache.first_check, false);
  for (TailPiece& p : cache.pieces) {
    if (!judged_may_match && unjudged == 0) break;
    if (p.state == TailPiece::State::kUnknown) {
      --unjudged;
      std::string_view piece = cache.Bytes(p);
      if (needle && !detail::mayDuplicate(piece, *needle, fresh.action)) continue;
      std::optional<detail::DedupeCandidate> c;
      if (first_check) {
        const std::string_view line = detail::TrimSpace(piece);
        Skimmer k(line);
        if (!line.empty() && k.Run()) {
          if (!MayBeRepeatedBy(k, fresh)) continue;
          c = CandidateOfSkim(k);
        }
      } else {
        c = detail::skimDedupeCandidate(piece);
      }
      cache.Count(p, -1);
      if (c) {
        p.candidate = std::move(*c);
        p.key_hash = KeyHash(p.candidate.key);
        p.state = TailPiece::State::kCandidate;
      } else {
        p.state = TailPiece::State::kNone;
      }
      cache.Count(p, 1);
    } else if (!judged_may_match) {
      continue;
    }
    if (p.state == TailPiece::State::kCandidate && p.key_hash == fresh_hash &&
        detail::duplicateEndpointEvents(window, p.candidate, fresh)) {
      return true;
    }
  }
  return false;
}

}  // namespace

LogFileState LogFileStateOf(const struct stat& st) { return StateOf(st); }

std::optional<LogFileState> StatLogFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StateOf(st);
}

namespace {

// Keeps at most kMaxCachedLogs tails, dropping the one used longest ago.
void Trim(TailCaches& caches) {
  if (caches.by_path.size() <= kMaxCachedLogs) return;
  auto oldest = caches.by_path.begin();
  for (auto i = caches.by_path.begin(); i != caches.by_path.end(); ++i) {
    if (i->second.last_use < oldest->second.last_use) oldest = i;
  }
  caches.by_path.erase(oldest);
}

// The check of `fresh`, the candidate of `fresh_line`, against the log open
// as `fd` in state `file`, with the cache lock held. Nullopt when the
// remembered tail is not `file` and `file` is a state noted ahead of the
// write, which no read can give.
std::optional<bool> CheckLocked(TailCaches& caches, const std::filesystem::path& log_path, int fd,
                                const LogFileState& file, const detail::DedupeCandidate& fresh,
                                std::string_view fresh_line, int64_t window_nanos,
                                int digest_fd = -1) {
  const int64_t window = detail::endpointDedupeWindow(window_nanos, fresh.action);
  // The path's own text is the key: found without a copy, copied only when
  // a log is met for the first time.
  auto it = caches.by_path.find(log_path.native());
  const bool fresh_entry = it == caches.by_path.end();
  if (fresh_entry) it = caches.by_path.try_emplace(log_path.native()).first;
  TailCache& cache = it->second;
  cache.last_use = ++caches.clock;
  if (fresh_entry && file.mtime_nanos != kUnwrittenMtime) {
    int8_t end = -1;
    std::optional<bool> found;
    if (digest_fd >= 0) {
      std::optional<dedupedigest::TailDigest> next;
      found = dedupedigest::CheckWithDigest(fd, digest_fd, file, fresh, fresh_line, window, end,
                                            next);
      if (next) {
        PendingDigest& d = caches.digest;
        d.Drop();
        d.path = log_path.native();
        d.state = file;
        d.digest = std::move(*next);
        d.dirty = true;
      } else if (caches.digest.For(log_path)) {
        caches.digest.Drop();
      }
    }
    if (!found) {
      end = -1;
      found = ScanTailOnce(fd, file, fresh, fresh_line, window, end);
    }
    if (!found) {
      caches.by_path.erase(it);
      return false;
    }
    cache.file = file;
    cache.scanned = true;
    cache.scanned_end = end;
    Trim(caches);
    return *found;
  }
  if (fresh_entry || cache.scanned || cache.file != file) {
    if (file.mtime_nanos == kUnwrittenMtime) {
      // A scanned log stays marked, so that the check asked again once the
      // held lines are written reads its tail rather than scanning again.
      if (!cache.scanned) caches.by_path.erase(it);
      return std::nullopt;
    }
    if (!Load(cache, fd, file)) {
      caches.by_path.erase(it);
      return false;
    }
  }
  bool duplicate = Matches(cache, fresh, window);
  Trim(caches);
  return duplicate;
}

}  // namespace

bool IsDuplicateEndpointEvent(const std::filesystem::path& log_path, std::string_view line,
                              int64_t window_nanos) {
  auto fresh = detail::skimDedupeCandidate(line);
  TailCaches& caches = Caches();
  {
    std::lock_guard lock(caches.mu);
    caches.Remember(line, fresh);
  }
  if (!fresh) return false;
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(caches.mu);
  auto duplicate = CheckLocked(caches, log_path, fd, StateOf(st), *fresh, line, window_nanos);
  ::close(fd);
  return duplicate.value_or(false);
}

namespace {

// The check of `line`, whose candidate is `fresh`, against the open log.
std::optional<bool> CheckCandidate(const std::filesystem::path& log_path, int fd,
                                   const LogFileState& file, std::string_view line,
                                   int64_t window_nanos,
                                   std::optional<detail::DedupeCandidate> fresh, int digest_fd) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  if (!fresh) {
    if (caches.digest.For(log_path)) caches.digest.Memo(line, nullptr);
    caches.RememberFor(log_path, line, std::nullopt);
    return false;
  }
  auto duplicate = CheckLocked(caches, log_path, fd, file, *fresh, line, window_nanos, digest_fd);
  if (caches.digest.For(log_path)) caches.digest.Memo(line, &*fresh);
  // The check reads nothing of the memo: it takes the candidate afterwards.
  caches.RememberFor(log_path, line, std::move(fresh));
  return duplicate;
}

}  // namespace

bool ActionMayRepeat(std::string_view action) {
  for (char c : action) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // ASCII lower-cases as ToLower does it; the actions that repeat are at most
  // sixteen bytes, so the folded form fits a small buffer.
  const std::string_view trimmed = detail::TrimSpace(action);
  char lower[16];
  if (trimmed.size() > sizeof lower) return false;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return detail::DedupeAction(std::string_view(lower, trimmed.size()));
}

std::optional<bool> IsDuplicateEndpointEventIn(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos,
                                               std::optional<std::string_view> action,
                                               int digest_fd) {
  TailCaches& caches = Caches();
  if (action && !ActionMayRepeat(*action)) {
    // The skim would find no candidate: the line is remembered as judged.
    std::lock_guard lock(caches.mu);
    if (caches.digest.For(log_path)) caches.digest.Memo(line, nullptr);
    caches.RememberFor(log_path, line, std::nullopt);
    return false;
  }
  return CheckCandidate(log_path, fd, file, line, window_nanos, detail::skimDedupeCandidate(line),
                        digest_fd);
}

std::optional<bool> IsDuplicateEndpointEventOf(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos, const Event& event,
                                               int digest_fd) {
  auto known = detail::eventDedupeCandidate(event);
  if (!known) {
    return IsDuplicateEndpointEventIn(log_path, fd, file, line, window_nanos, event.event.action,
                                      digest_fd);
  }
  return CheckCandidate(log_path, fd, file, line, window_nanos, std::move(*known), digest_fd);
}

std::optional<bool> EndpointTailEndsWithLineBreak(const std::filesystem::path& log_path,
                                                  const LogFileState& file) {
  if (file.size == 0) return true;
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end() || it->second.file != file) return std::nullopt;
  if (it->second.scanned) {
    if (it->second.scanned_end < 0) return std::nullopt;
    return it->second.scanned_end == 1;
  }
  if (it->second.bytes.empty()) return std::nullopt;
  return it->second.bytes.back() == '\n';
}

namespace {

// The entries a pending digest holds before those out of the searched tail
// are dropped: more than its lines can be.
constexpr size_t kMaxPendingEntries = 8192;

// Adds the appended `line` (with its line break) to the pending digest when
// it describes the log as `before`; otherwise the digest is dropped.
void NoteDigestAppend(PendingDigest& d, const std::filesystem::path& log_path,
                      std::string_view line, const LogFileState& before,
                      const LogFileState& after) {
  if (!d.For(log_path)) return;
  const bool ours = d.state == before && after.dev == before.dev && after.ino == before.ino &&
                    after.size == before.size + static_cast<int64_t>(line.size()) &&
                    !line.empty() && line.back() == '\n';
  // Text holding more than one line is left to the next check, which reads
  // what follows the digest as another writer's.
  const std::string_view body = line.substr(0, line.empty() ? 0 : line.size() - 1);
  if (!ours || std::memchr(body.data(), '\n', body.size()) != nullptr) {
    d.Drop();
    return;
  }
  std::optional<dedupedigest::DigestEntry> e;
  if (d.have_memo && d.memo_size == body.size() && d.memo_hash == dedupedigest::DigestHash(body)) {
    e = d.memo_entry;
  } else {
    e = dedupedigest::EntryOfLine(before.size, body);
  }
  d.have_memo = false;
  if (e) {
    e->offset = before.size;
    e->length = static_cast<int64_t>(body.size());
    // An empty line has no candidate; one with a candidate is never empty.
    if (e->length > 0) d.digest.entries.push_back(*e);
  }
  // SaveEndpointTailDigest drops the entries that fell out of the searched
  // tail; a writer that appends much between saves drops them here too.
  auto& entries = d.digest.entries;
  if (entries.size() > kMaxPendingEntries) {
    const int64_t start = after.size - kDedupeTailBytes;
    entries.erase(entries.begin(),
                  std::find_if(entries.begin(), entries.end(),
                               [&](const auto& x) { return x.offset + x.length > start; }));
  }
  d.state = after;
  d.dirty = true;
  // The append's own bytes end the log.
  d.tail_hash.reset();
  if (line.size() >= static_cast<size_t>(dedupedigest::kTailHashBytes)) {
    d.tail_hash = dedupedigest::DigestHash(
        line.substr(line.size() - static_cast<size_t>(dedupedigest::kTailHashBytes)));
  }
}

}  // namespace

void NoteEndpointAppend(const std::filesystem::path& log_path, std::string_view line,
                        const LogFileState& before, const LogFileState& after) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  NoteDigestAppend(caches.digest, log_path, line, before, after);
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end()) return;
  TailCache& cache = it->second;
  // A scanned log holds nothing to add to: its next check reads the tail.
  if (cache.scanned) return;
  const bool ours = cache.file == before && after.dev == before.dev && after.ino == before.ino &&
                    after.size == before.size + static_cast<int64_t>(line.size());
  if (!ours) {
    caches.by_path.erase(it);
    return;
  }
  // A last piece without its line break grows by the new bytes.
  int64_t from = before.size;
  if (!cache.pieces.empty() && !cache.pieces.back().terminated) {
    from = cache.pieces.back().begin;
    cache.Count(cache.pieces.back(), -1);
    cache.pieces.pop_back();
  }
  const size_t first_new = cache.pieces.size();
  cache.bytes.append(line);
  cache.file = after;
  cache.Split(from);
  // The line the last check judged, appended whole as one line, is already
  // judged: the same bytes give the same candidate.
  if (caches.have_checked && from == before.size && cache.pieces.size() == first_new + 1) {
    TailPiece& p = cache.pieces.back();
    if (p.terminated && cache.Bytes(p) == caches.checked_line) {
      cache.Count(p, -1);
      if (caches.checked) {
        // The memo is used once: the same line is not appended twice.
        p.candidate = std::move(*caches.checked);
        p.key_hash = caches.checked_hash;
        p.state = TailPiece::State::kCandidate;
      } else {
        p.state = TailPiece::State::kNone;
      }
      cache.Count(p, 1);
      caches.have_checked = false;
      caches.checked.reset();
    }
  }
  cache.Slide();
}

void SettleEndpointAppends(const std::filesystem::path& log_path, const LogFileState& noted,
                           const LogFileState& written) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  if (PendingDigest& d = caches.digest; d.For(log_path)) {
    if (d.state == noted && written.dev == noted.dev && written.ino == noted.ino &&
        written.size == noted.size) {
      d.state = written;
    } else {
      d.Drop();
    }
  }
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end()) return;
  TailCache& cache = it->second;
  // A log only scanned so far holds nothing the write could make stale: its
  // next check reads the tail once and goes on from there. Forgetting it
  // here would make every later check of the process scan the whole tail
  // again, one scan per line written.
  if (cache.scanned) return;
  if (cache.file == noted && written.dev == noted.dev && written.ino == noted.ino &&
      written.size == noted.size) {
    cache.file = written;
  } else {
    caches.by_path.erase(it);
  }
}

void ForgetEndpointTail(const std::filesystem::path& log_path) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  if (caches.digest.For(log_path)) caches.digest.Drop();
  caches.by_path.erase(log_path.native());
}

void DropEndpointTailDigest(const std::filesystem::path& log_path) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  if (caches.digest.For(log_path)) caches.digest.Drop();
}

void ResetDedupeTailCache() {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  caches.by_path.clear();
  caches.have_checked = false;
  caches.checked.reset();
  caches.checked_line.clear();
  caches.digest.Drop();
}

void SaveEndpointTailDigest(const std::filesystem::path& log_path, int fd, int digest_fd,
                            const LogFileState& file) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  PendingDigest& d = caches.digest;
  if (digest_fd < 0 || !d.For(log_path) || !d.dirty || !(d.state == file)) return;
  // Lines that ended before the searched tail's start are never read again.
  const int64_t start = file.size - kDedupeTailBytes;
  auto& entries = d.digest.entries;
  const auto kept = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.offset + e.length > start;
  });
  entries.erase(entries.begin(), kept);
  const auto tail = d.tail_hash ? d.tail_hash : dedupedigest::TailHashAt(fd, file.size);
  if (!tail) {
    d.Drop();
    return;
  }
  d.digest.dev = file.dev;
  d.digest.ino = file.ino;
  d.digest.covered = file.size;
  d.digest.tail_hash = *tail;
  // A lock file that cannot be written keeps what it held: the next check
  // reads the lines after it as appended by another writer.
  (void)dedupedigest::WriteDigest(digest_fd, d.digest);
  d.dirty = false;
}

}  // namespace wispen::morvellanobserve
