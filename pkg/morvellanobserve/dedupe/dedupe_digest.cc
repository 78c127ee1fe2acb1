#include "pkg/morvellanobserve/dedupe/dedupe_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve::dedupedigest {

namespace {

// "WSPTDG01" read as a little-endian word.
constexpr uint64_t kDigestMagic = 0x3130474454505357ull;
constexpr size_t kHeaderWords = 6;  // magic, dev, ino, covered, tail hash, count
constexpr size_t kEntryWords = 5;   // offset, length, key, harness, call
constexpr size_t kHeaderBytes = kHeaderWords * 8;
constexpr size_t kEntryBytes = kEntryWords * 8;
constexpr size_t kChecksumBytes = 8;

// The block the scans below read at a time, and the one the scan of the
// whole tail reads at a time, whose blocks tell when it learns the log's
// last byte.
constexpr int64_t kDigestScanBlock = 4096;

uint64_t WordAt(std::string_view s, size_t at) {
  uint64_t w;
  std::memcpy(&w, s.data() + at, 8);
  return w;
}

// Reads [begin, end) of `fd` into `out`; false on an error or a short file.
bool ReadRange(int fd, std::string& out, int64_t begin, int64_t end) {
  out.resize(static_cast<size_t>(end - begin));
  return dedupescan::ReadAt(fd, out.data(), out.size(), begin) == out.size();
}

// Whether a line may have a candidate at all: its bytes name, folded, the
// start of an action that can repeat, or hold what decoding or lower-casing
// could turn into one (an escape, the two letters that fold into ASCII).
// False rules the line out.
bool MayBeCandidateLine(std::string_view line) {
  if (line.find('.') == std::string_view::npos && !detail::HasEscapeOf(line, 'u', '/')) {
    return false;
  }
  for (std::string_view word : {"tool.", "file.", "command.", "mcp.", "turn."}) {
    if (detail::containsFold(line, word)) return true;
  }
  if (detail::HasEscapeOf(line, 'u', '/')) return true;
  return line.find("\xC4\xB0") != std::string_view::npos ||
         line.find("\xE2\x84\xAA") != std::string_view::npos;
}

// How each line of the tail is judged, as the scan of the whole tail judges it.
class LineJudge {
 public:
  LineJudge(const detail::DedupeCandidate& fresh, std::string_view fresh_line, int64_t window)
      : fresh_(fresh),
        window_(window),
        needle_(detail::dedupeSessionNeedle(fresh.session)),
        raw_call_id_(dedupescan::CallIdFoundRaw(fresh.call_id)),
        same_end_(fresh_line, fresh.harness) {}

  bool Repeated(std::string_view piece) {
    return dedupescan::PieceRepeated(piece, fresh_, window_, needle_, raw_call_id_, same_end_);
  }
  // False when no line of `lines` can be judged a repeat.
  bool MayHold(std::string_view lines) const {
    return !needle_ || dedupescan::MayHoldCandidate(lines, *needle_);
  }

 private:
  const detail::DedupeCandidate& fresh_;
  int64_t window_;
  std::optional<std::string> needle_;
  bool raw_call_id_;
  dedupescan::SameHarnessEnd same_end_;
};

// What a scan of lines found.
struct LinesScanned {
  bool repeated = false;
  int64_t repeat_end = -1;  // the repeated line's line break, or the file's size for a last piece
  int last_byte = -1;       // the log's last byte, once read
};

// Judges the pieces of [from, size) between line breaks, the first from
// `from` on, and adds the entries of the whole lines that have candidates
// (but the first when `skip_first`), until a piece is judged a repeat.
// Nullopt when nothing could be read of a non-empty range.
std::optional<LinesScanned> ScanLines(int fd, int64_t size, int64_t from, bool skip_first,
                                      LineJudge& judge, std::vector<DigestEntry>& entries) {
  LinesScanned out;
  std::string buf;
  buf.reserve(2 * kDigestScanBlock);
  int64_t buf_start = from;  // the file offset of buf[0]
  int64_t at = from;
  bool first = true;
  while (at < size) {
    const size_t old = buf.size();
    const size_t got = dedupescan::AppendBlockAt(
        fd, buf, at, static_cast<size_t>(std::min<int64_t>(kDigestScanBlock, size - at)));
    if (got == 0) {
      if (at == from) return std::nullopt;
      break;
    }
    at += static_cast<int64_t>(got);
    if (at == size) out.last_byte = static_cast<unsigned char>(buf.back());
    const std::string_view all(buf);
    const bool may_hold = judge.MayHold(all);
    size_t begin = 0;
    for (size_t nl = all.find('\n', old); nl != std::string_view::npos;
         nl = all.find('\n', begin)) {
      const std::string_view piece = all.substr(begin, nl - begin);
      const int64_t offset = buf_start + static_cast<int64_t>(begin);
      if (may_hold && judge.Repeated(piece)) {
        out.repeated = true;
        out.repeat_end = offset + static_cast<int64_t>(piece.size());
        return out;
      }
      if (!(first && skip_first)) {
        if (auto e = EntryOfLine(offset, piece)) entries.push_back(*e);
      }
      first = false;
      begin = nl + 1;
    }
    buf.erase(0, begin);
    buf_start += static_cast<int64_t>(begin);
  }
  if (!buf.empty() && judge.Repeated(buf)) {
    out.repeated = true;
    out.repeat_end = buf_start + static_cast<int64_t>(buf.size());
  }
  return out;
}

// The log's last byte, or -1 when it cannot be read.
int LastByteOf(int fd, int64_t size) {
  char c;
  if (size <= 0 || dedupescan::ReadAt(fd, &c, 1, size - 1) != 1) return -1;
  return static_cast<unsigned char>(c);
}

}  // namespace

uint64_t DigestHash(std::string_view bytes) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (static_cast<uint64_t>(bytes.size()) * kMul);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  std::memcpy(&w, bytes.data() + i, bytes.size() - i);
  h = (h ^ w) * kMul;
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

DigestEntry EntryOf(int64_t offset, int64_t length, const detail::DedupeCandidate& c) {
  return DigestEntry{offset, length, DigestHash(c.key), DigestHash(c.harness),
                     c.call_id.empty() ? 0 : DigestHash(c.call_id)};
}

std::optional<DigestEntry> EntryOfLine(int64_t offset, std::string_view line) {
  if (!MayBeCandidateLine(line)) return std::nullopt;
  // The loose skim finds the members of a valid line as the strict one does
  // (a line the strict one refuses may get an entry, which only makes the
  // check read it), passing over the values that hold none of them, such as
  // a diff's text, without checking them.
  const std::string_view trimmed = detail::TrimSpace(line);
  dedupescan::Skimmer k(trimmed, /*loose=*/true);
  if (trimmed.empty() || !k.Run()) return std::nullopt;
  auto c = dedupescan::CandidateOfSkim(k);
  if (!c) return std::nullopt;
  return EntryOf(offset, static_cast<int64_t>(line.size()), *c);
}

std::string EncodeDigest(const TailDigest& digest) {
  const size_t body = kHeaderBytes + digest.entries.size() * kEntryBytes;
  std::string out;
  out.resize_and_overwrite(body + kChecksumBytes, [&](char* p, size_t n) {
    auto put = [&p](uint64_t w) {
      std::memcpy(p, &w, 8);
      p += 8;
    };
    put(kDigestMagic);
    put(digest.dev);
    put(digest.ino);
    put(static_cast<uint64_t>(digest.covered));
    put(digest.tail_hash);
    put(digest.entries.size());
    for (const DigestEntry& e : digest.entries) {
      put(static_cast<uint64_t>(e.offset));
      put(static_cast<uint64_t>(e.length));
      put(e.key);
      put(e.harness);
      put(e.call);
    }
    return n;
  });
  const uint64_t sum = DigestHash(std::string_view(out).substr(0, body));
  std::memcpy(out.data() + body, &sum, 8);
  return out;
}

std::optional<TailDigest> DecodeDigest(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes + kChecksumBytes ||
      bytes.size() > static_cast<size_t>(kMaxDigestBytes)) {
    return std::nullopt;
  }
  const size_t body = bytes.size() - kChecksumBytes;
  if ((body - kHeaderBytes) % kEntryBytes != 0) return std::nullopt;
  if (WordAt(bytes, 0) != kDigestMagic) return std::nullopt;
  if (WordAt(bytes, body) != DigestHash(bytes.substr(0, body))) return std::nullopt;
  const uint64_t count = WordAt(bytes, 40);
  if (count != (body - kHeaderBytes) / kEntryBytes) return std::nullopt;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  TailDigest d;
  d.dev = WordAt(bytes, 8);
  d.ino = WordAt(bytes, 16);
  const uint64_t covered = WordAt(bytes, 24);
  if (covered > kMaxOffset) return std::nullopt;
  d.covered = static_cast<int64_t>(covered);
  d.tail_hash = WordAt(bytes, 32);
  d.entries.reserve(static_cast<size_t>(count));
  int64_t next_free = 0;  // the first offset the next entry may start at
  for (size_t at = kHeaderBytes; at < body; at += kEntryBytes) {
    const uint64_t offset = WordAt(bytes, at);
    const uint64_t length = WordAt(bytes, at + 8);
    // Ascending, apart by at least a line break, ending before `covered`.
    if (offset >= covered || length == 0 || length >= covered - offset ||
        static_cast<int64_t>(offset) < next_free) {
      return std::nullopt;
    }
    DigestEntry e{static_cast<int64_t>(offset), static_cast<int64_t>(length),
                  WordAt(bytes, at + 16), WordAt(bytes, at + 24), WordAt(bytes, at + 32)};
    next_free = e.offset + e.length + 1;
    d.entries.push_back(e);
  }
  return d;
}

std::optional<TailDigest> ReadDigest(int digest_fd) {
  struct stat st {};
  if (::fstat(digest_fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < static_cast<off_t>(kHeaderBytes + kChecksumBytes) ||
      st.st_size > static_cast<off_t>(kMaxDigestBytes)) {
    return std::nullopt;
  }
  std::string bytes;
  if (!ReadRange(digest_fd, bytes, 0, static_cast<int64_t>(st.st_size))) return std::nullopt;
  return DecodeDigest(bytes);
}

bool WriteDigest(int digest_fd, const TailDigest& digest) {
  const std::string bytes = EncodeDigest(digest);
  if (bytes.size() > static_cast<size_t>(kMaxDigestBytes)) {
    // Too many entries to be read back: an empty file is no digest.
    (void)::ftruncate(digest_fd, 0);
    return false;
  }
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t w =
        ::pwrite(digest_fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  // Cut only what an older, longer digest left after it: a cut to the
  // length the file already has still costs the file system a metadata
  // update on every append.
  struct stat st {};
  if (::fstat(digest_fd, &st) == 0 && st.st_size <= static_cast<off_t>(bytes.size())) return true;
  return ::ftruncate(digest_fd, static_cast<off_t>(bytes.size())) == 0;
}

std::optional<uint64_t> TailHashAt(int fd, int64_t covered) {
  const int64_t from = std::max<int64_t>(0, covered - kTailHashBytes);
  std::string bytes;
  if (!ReadRange(fd, bytes, from, covered)) return std::nullopt;
  return DigestHash(bytes);
}

std::optional<bool> CheckWithDigest(int fd, int digest_fd, const LogFileState& file,
                                    const detail::DedupeCandidate& fresh,
                                    std::string_view fresh_line, int64_t window, int8_t& end,
                                    std::optional<TailDigest>& next) {
  end = -1;
  next.reset();
  const int64_t size = file.size;
  const int64_t start = std::max<int64_t>(0, size - kDedupeTailBytes);
  LineJudge judge(fresh, fresh_line, window);
  // The scan of the whole tail learns the log's last byte with the block of
  // it that holds it, and stops at the line it judges a repeat: `end` is
  // that byte when the repeated line's line break lies in that block, and
  // unknown when it lies before.
  int last_byte = -1;
  auto end_at_repeat = [&](int64_t line_end) -> int8_t {
    if (line_end < size) {
      const int64_t last_block = (size - 1 - start) / kDigestScanBlock;
      if ((line_end - start) / kDigestScanBlock != last_block) return -1;
    }
    if (last_byte < 0) last_byte = LastByteOf(fd, size);
    if (last_byte < 0) return -1;
    return last_byte == '\n' ? 1 : 0;
  };
  auto finish = [&](const LinesScanned& scanned) {
    if (scanned.last_byte >= 0) last_byte = scanned.last_byte;
    if (scanned.repeated) {
      end = end_at_repeat(scanned.repeat_end);
      return true;
    }
    if (last_byte >= 0) end = last_byte == '\n' ? 1 : 0;
    return false;
  };
  // Every line of the tail read and judged, and the digest made anew.
  auto whole_tail = [&]() -> std::optional<bool> {
    std::vector<DigestEntry> entries;
    const auto scanned = ScanLines(fd, size, start, start > 0, judge, entries);
    if (!scanned) return std::nullopt;
    if (finish(*scanned)) return true;
    if (end == 1 || size == 0) {
      next = TailDigest{file.dev, file.ino, size, 0, std::move(entries)};
    }
    return false;
  };
  if (size <= start) return whole_tail();

  std::optional<TailDigest> old = ReadDigest(digest_fd);
  if (!old || old->dev != file.dev || old->ino != file.ino || old->covered > size ||
      old->covered <= start) {
    return whole_tail();
  }
  std::string bytes;
  {
    // The digest's end must still be where it was written: a line break,
    // and the same bytes before it.
    const int64_t from = std::max<int64_t>(0, old->covered - kTailHashBytes);
    if (!ReadRange(fd, bytes, from, old->covered) || bytes.back() != '\n' ||
        DigestHash(bytes) != old->tail_hash) {
      return whole_tail();
    }
    if (old->covered == size) last_byte = '\n';
  }
  // The line the tail's start cuts (or begins with) is judged from the
  // start on, as the scan of the whole tail judges it.
  int64_t lines_from = 0;
  if (start > 0) {
    int64_t at = start;
    std::string piece;
    size_t nl = std::string::npos;
    while (nl == std::string::npos && at < old->covered) {
      const int64_t to = std::min<int64_t>(old->covered, at + kDigestScanBlock);
      if (!ReadRange(fd, bytes, at, to)) return std::nullopt;
      nl = bytes.find('\n');
      piece.append(bytes, 0, nl == std::string::npos ? bytes.size() : nl);
      at = to;
    }
    const int64_t piece_end = start + static_cast<int64_t>(piece.size());
    if (judge.Repeated(piece)) {
      end = end_at_repeat(piece_end);
      return true;
    }
    lines_from = piece_end + 1;
  }
  // The digest's lines that may be repeated by the fresh one, by the rule of
  // duplicateEndpointEvents on hashes, read and judged on their bytes.
  const DigestEntry want = EntryOf(0, 0, fresh);
  for (const DigestEntry& e : old->entries) {
    if (e.offset < lines_from || e.key != want.key) continue;
    if (!((want.call != 0 && e.call == want.call) || e.harness != want.harness)) continue;
    // The line with the bytes around it, which must be line breaks (or the
    // file's start) and the only ones.
    const int64_t from = e.offset > 0 ? e.offset - 1 : 0;
    if (!ReadRange(fd, bytes, from, e.offset + e.length + 1)) return std::nullopt;
    std::string_view line(bytes);
    if (line.back() != '\n') return whole_tail();
    line.remove_suffix(1);
    if (e.offset > 0) {
      if (line.front() != '\n') return whole_tail();
      line.remove_prefix(1);
    }
    if (line.find('\n') != std::string_view::npos) return whole_tail();
    if (judge.Repeated(line)) {
      end = end_at_repeat(e.offset + e.length);
      return true;
    }
  }
  // The lines appended by writers that kept no digest.
  std::vector<DigestEntry> entries;
  entries.reserve(old->entries.size() + 8);
  for (const DigestEntry& e : old->entries) {
    if (e.offset + e.length > start) entries.push_back(e);
  }
  if (old->covered < size) {
    const auto scanned = ScanLines(fd, size, old->covered, false, judge, entries);
    if (!scanned) return std::nullopt;
    if (finish(*scanned)) return true;
  } else {
    end = 1;
  }
  if (end == 1) next = TailDigest{file.dev, file.ino, size, 0, std::move(entries)};
  return false;
}

}  // namespace wispen::morvellanobserve::dedupedigest
