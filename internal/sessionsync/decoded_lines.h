// Reading a collector's line files with their lines decoded on several
// threads: the file is cut into chunks of whole lines (lib/linechunks), each
// chunk's lines are decoded on one of ReadJobs() threads, and the decoded
// lines are handed over on the calling thread in line order, numbered and
// counted exactly as sessionfs::ScanLines numbers and counts them, so a
// collector maps the same records in the same order whatever the threads.
// With one job (the default) the lines are read and decoded by
// sessionfs::ScanLines on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sessionfs/lines.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/errors/errors.h"
#include "lib/linechunks/linechunks.h"

namespace wispen::json {
class Value;
}  // namespace wispen::json

namespace wispen::sessionsync {

namespace detail {

// Where a chunked read of `fd` starts: with a limit, the start of the file
// (the descriptor's offset is put back by RestoreOffset); without, its
// current offset. Errors as ScanLines reports a failed read.
struct ReadStart {
  int fd = -1;
  int64_t restore = -1;  // the offset to put back; -1: none
};
Result<ReadStart> BeginRead(int fd, int64_t limit);
// The bytes a read of `fd` with `limit` would read: the limit, or what lies
// past the descriptor's offset; -1 when that is not known.
int64_t BytesToRead(int fd, int64_t limit);
void RestoreOffset(const ReadStart& start);
// A chunked read's failure as ScanLines reports it ("read: ..."); `st`
// fails.
Error ReadError(const Status& st);
// The error a handover that stops the read returns to end it.
Error StopRead();
bool IsStopRead(const Error& err);

}  // namespace detail

// sessionfs::ScanLines over `fd` with `options`, each line's text (without
// its line feed and one "\r" before it) decoded by `decode`, with its
// number, into a T, which `line` gets with the line's number: nullptr for a line over the cap, and
// for an over-long unterminated last line as options.overlong_tail says.
// `decode` may run on any of ReadJobs() threads and must touch nothing but
// its text and what is safe to share; `line` runs on the calling thread, in
// line order, and returns false to stop. The counts, the numbers, the
// partial flag, options.rest and options.hand_over_tail are those of
// ScanLines; an unterminated last line handed over is decoded on the calling
// thread.
template <class T>
Status ScanDecodedLines(int fd, const sessionfs::LineScanOptions& options,
                        const std::function<T(int64_t, std::string_view)>& decode,
                        const std::function<bool(int64_t, T*)>& line, int64_t* lines,
                        bool* partial) {
  // A file of a chunk or two is read on this thread: threads would only
  // cost their start and hand-overs. A longer one gets a thread per chunk at
  // most.
  const size_t chunk_bytes = ReadChunkBytes();
  const int64_t size = detail::BytesToRead(fd, options.limit);
  const int64_t chunks = size < 0 ? 0 : (size + static_cast<int64_t>(chunk_bytes) - 1) / static_cast<int64_t>(chunk_bytes);
  const int jobs = static_cast<int>(std::min<int64_t>(linechunks::ResolveJobs(ReadJobs()), chunks));
  if (jobs <= 1 || chunks <= 2) {
    return sessionfs::ScanLines(
        fd, options,
        [&](int64_t n, std::string* text) {
          if (text == nullptr) return line(n, nullptr);
          T value = decode(n, *text);
          return line(n, &value);
        },
        lines, partial);
  }
  auto start = detail::BeginRead(fd, options.limit);
  if (!start) return start.error();
  const int64_t cap = options.max_line_bytes;
  linechunks::ChunkOptions chunking;
  chunking.run.jobs = jobs;
  chunking.chunk_bytes = chunk_bytes;
  chunking.hold_unfinished = true;
  // ScanLines holds a line when it is at most the cap with its line feed,
  // and an unterminated last line when it is at most the cap. The chunks
  // hold lines below their cap: one more than this one, so that the last
  // line is cut as ScanLines cuts it, and a terminated line of exactly this
  // cap is marked too long as it is decoded.
  chunking.max_line = cap < 0 ? 1 : static_cast<size_t>(cap) + 1;
  // The decoded lines of one chunk; nullopt for a line at the cap.
  using Decoded = std::vector<std::optional<T>>;
  // The chunks number their lines from 1; ScanLines goes on from the count.
  const int64_t base = *lines;
  Status st = linechunks::ForEachChunk<Decoded>(
      {{fd, "", options.limit, nullptr}}, chunking,
      [&](const linechunks::Chunk& chunk, Decoded& out) {
        // Every line of a chunk that is not unfinished ends in a line feed.
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& l) {
          // The line's bytes before its line feed, a "\r" taken off included.
          const size_t at = static_cast<size_t>(l.offset - chunk.offset) + l.text.size();
          const size_t raw = l.text.size() + (chunk.text[at] == '\r' ? 1 : 0);
          if (static_cast<int64_t>(raw) + 1 > cap) {
            out.emplace_back(std::nullopt);
          } else {
            out.emplace_back(decode(base + l.number, l.text));
          }
        });
      },
      [&](linechunks::Chunk& chunk, Decoded& out) -> Status {
        if (chunk.unfinished) {
          *partial = true;
          if (options.rest != nullptr) *options.rest = chunk.text;
          if (options.hand_over_tail) {
            std::string_view text(chunk.text);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            T value = decode(*lines + 1, text);
            (void)line(*lines + 1, &value);
          }
          return {};
        }
        if (chunk.too_long && chunk.no_break) {
          switch (options.overlong_tail) {
            case sessionfs::OverlongTail::kPartial:
              *partial = true;
              break;
            case sessionfs::OverlongTail::kMalformed:
              (void)line(*lines + 1, nullptr);
              break;
            case sessionfs::OverlongTail::kCountedMalformed:
              ++*lines;
              (void)line(*lines, nullptr);
              break;
          }
          return {};
        }
        if (chunk.too_long) {
          ++*lines;
          if (!line(*lines, nullptr)) return detail::StopRead();
          return {};
        }
        for (std::optional<T>& value : out) {
          ++*lines;
          if (!line(*lines, value ? &*value : nullptr)) return detail::StopRead();
        }
        return {};
      });
  detail::RestoreOffset(*start);
  if (!st && !detail::IsStopRead(st.error())) return detail::ReadError(st);
  return {};
}

// sessionfs::ScanJsonObjectLines, ScanJsonObjectFile and ScanJsonEntryFile
// with the lines parsed on ReadJobs() threads: the same values, numbers and
// counts in the same order.
Status ScanJsonObjectLines(int fd, const sessionfs::LineScanOptions& options, bool accept_null,
                           const std::function<bool(int64_t, json::Value&&)>& value,
                           const sessionfs::JsonLineCounts& counts);

Status ScanJsonObjectFile(const std::string& path, const sessionfs::LineScanOptions& options,
                          bool accept_null,
                          const std::function<bool(int64_t, json::Value&&)>& value,
                          const sessionfs::JsonLineCounts& counts,
                          const std::function<void()>& opened = {});

template <class Entry, class Sink>
Status ScanJsonEntryFile(const std::string& path, int64_t max_line_bytes, bool accept_null,
                         const Sink& sink, sessionfs::JsonLineStats* stats,
                         const std::function<void()>& opened = {}) {
  const sessionfs::LineScanOptions options{.max_line_bytes = max_line_bytes};
  return sessionsync::ScanJsonObjectFile(
      path, options, accept_null,
      [&](int64_t n, json::Value&& data) { return sink(Entry{n, std::move(data)}); },
      {&stats->Lines, &stats->Partial, &stats->Malformed}, opened);
}

}  // namespace wispen::sessionsync
