// The line scanner the JSON-lines session stores read their files with: one
// buffer, a cap on the bytes held of one line, and a choice of what an
// unfinished last line becomes. Reads an open descriptor only; opening and
// confining the file stay with the caller (ScanJsonObjectFile opens it as
// sessionfs.h does). Depends on lib/errors and lib/json only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::json {
class Value;
}  // namespace wispen::json

namespace wispen::sessionfs {

// What an unterminated last line longer than the cap becomes.
enum class OverlongTail {
  // The file reads as cut short: `partial` is set and no call is made.
  kPartial,
  // One more call with a null text, numbered one past the count and not
  // counted; `partial` stays as it was.
  kMalformed,
  // One more counted line with a null text; `partial` stays as it was.
  kCountedMalformed,
};

struct LineScanOptions {
  // The most bytes one line may hold, its line feed counted; a longer line
  // is dropped as it is read (never held) and handed over as a null text.
  int64_t max_line_bytes = 0;
  // Bytes read at most from the start of the file (positional reads, so the
  // descriptor's offset is left alone); negative reads sequentially to the
  // end.
  int64_t limit = -1;
  OverlongTail overlong_tail = OverlongTail::kPartial;
  // An unterminated last line within the cap is handed over as well,
  // numbered one past the count and not counted (after `partial` is set).
  bool hand_over_tail = false;
  // When set, receives an unterminated last line within the cap as read
  // (any "\r" kept).
  std::string* rest = nullptr;
  size_t buffer_bytes = 64 * 1024;
};

// Gets each line's number and its text without the line feed and one "\r"
// before it (null for a line over the cap); returns false to stop.
using LineFunc = std::function<bool(int64_t, std::string*)>;

// Reads the lines of `fd`. Every complete line adds one to `*lines` (which
// keeps counting from the value it has) and is handed over with the new
// count as its number; an unterminated last line within the cap sets
// `*partial`. Stopping early is no error. Errors: "read: ..." for a failed
// read (an interrupted one is retried).
Status ScanLines(int fd, const LineScanOptions& options, const LineFunc& line, int64_t* lines,
                 bool* partial);

// The counts a store keeps of one read of a JSON-lines file (as
// JsonLineCounts points at them).
struct JsonLineStats {
  int64_t Malformed = 0;
  int64_t Lines = 0;  // complete lines, the last line number
  bool Partial = false;
};

// The counts of a read of JSON lines.
struct JsonLineCounts {
  int64_t* lines;      // as ScanLines counts them
  bool* partial;       // as ScanLines sets it
  int64_t* malformed;  // one more for each over-long line or line that is no JSON object
};

// ScanLines over a file of JSON lines: each line, trimmed of white space,
// goes to `value` with its number when it parses as a JSON object (or as
// null, with `accept_null`); blank lines are skipped, and anything else
// counts as malformed and is passed over. `value` returns false to stop.
Status ScanJsonObjectLines(int fd, const LineScanOptions& options, bool accept_null,
                           const std::function<bool(int64_t, json::Value&&)>& value,
                           const JsonLineCounts& counts);

// ScanJsonObjectLines over the regular file at `path`, opened as
// OpenRegular opens it (its failure returned as it is); `opened`, when set,
// is called once the file is open, before the first line. A failed read is
// "read PATH: ...".
Status ScanJsonObjectFile(const std::string& path, const LineScanOptions& options, bool accept_null,
                          const std::function<bool(int64_t, json::Value&&)>& value,
                          const JsonLineCounts& counts, const std::function<void()>& opened = {});

// The header of a JSON-lines file: its first non-blank line, read from the
// regular file at `path` (opened as OpenRegular opens it; lines of at most
// `max_line_bytes`, an unterminated last one included) and parsed as a JSON
// object whose "type" member is the string `type` (trimmed, in any case).
// With `trim_line` the line is trimmed of white space before it is parsed.
// Nullopt when the first non-blank line is anything else, or the file
// cannot be read. Lines that are objects of type `skip_type` (when not
// empty) before the header are passed over: a file may open with a record
// that its writer rewrites in place ahead of the header.
std::optional<json::Value> ReadTypedHeader(const std::string& path, int64_t max_line_bytes,
                                           std::string_view type, bool trim_line,
                                           std::string_view skip_type = {});

// ScanJsonObjectFile over the file at `path`, lines of at most
// `max_line_bytes`: each value goes to `sink` as `Entry{line number,
// value}`, and the read is counted in `stats`.
template <class Entry, class Sink>
Status ScanJsonEntryFile(const std::string& path, int64_t max_line_bytes, bool accept_null,
                         const Sink& sink, JsonLineStats* stats,
                         const std::function<void()>& opened = {}) {
  const LineScanOptions options{.max_line_bytes = max_line_bytes};
  return ScanJsonObjectFile(
      path, options, accept_null,
      [&](int64_t n, json::Value&& data) { return sink(Entry{n, std::move(data)}); },
      {&stats->Lines, &stats->Partial, &stats->Malformed}, opened);
}

// What a scan hands its sink, gathered: runs `scan(sink)` with a sink that
// keeps each item and goes on; the scan's failure is the error.
template <class Item, class Scan>
Result<std::vector<Item>> Gather(const Scan& scan) {
  std::vector<Item> out;
  Status s = scan([&](Item&& item) {
    out.push_back(std::move(item));
    return true;
  });
  if (!s) return s.error();
  return out;
}

}  // namespace wispen::sessionfs
