// Private helpers of the Grok Build stores, shared by their files and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "internal/sessionfs/sessionfs.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::groksession::detail {

// `rest` under the home, or relative when the home is blank.
std::string UnderHome(std::string_view rest);
// The path can be examined and is not a folder.
bool IsFile(const std::string& path);

// A whole JSON file decoded into a record: read errors (a missing file
// included) unchanged, a decoding failure as "parse PATH: ...".
template <class T>
Result<T> readJSONFile(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return bytes.error();
  T out{};
  if (auto s = json::Unmarshal(*bytes, out); !s) return errors::Wrap(s.error(), "parse {}", path);
  return out;
}

// Counts of one JSON Lines file.
struct LineCounts {
  int64_t lines = 0;      // every physical line
  int64_t malformed = 0;  // over the cap or not a record
};

// Reads the file at `path` line by line through a 64 KiB buffer. Every line
// counts; a line is handed to `each` with its number, without its line feed
// and one carriage return before it (and a last carriage return at the end
// of the file), unless its length without the line feed exceeds `cap`: such
// a line is consumed without being kept and handed over as null. A missing
// file gives nothing; a file that is not a regular file is refused before
// any read; another failure is "read PATH: ..." with what was read so far.
Status scanLines(const std::string& path, int64_t cap,
                 const std::function<void(int64_t line, const std::string* text)>& each,
                 LineCounts* counts);

// The lines of a JSON Lines file that hold records: blank lines skipped,
// over-long lines and lines `take(line, text)` refuses (returns false for)
// counted as malformed. Errors as scanLines.
template <class Take>
Status scanRecordLines(const std::string& path, int64_t cap, Take take, LineCounts* counts) {
  return scanLines(
      path, cap,
      [&](int64_t line, const std::string* text) {
        if (text == nullptr) {
          ++counts->malformed;
          return;
        }
        if (sys::TrimSpace(*text).empty()) return;
        if (!take(line, *text)) ++counts->malformed;
      },
      counts);
}

// The records of a JSON Lines file: blank lines skipped, over-long lines and
// lines that do not decode as a T counted as malformed, each record's Index
// set to its line. Errors as scanLines, with the records read before them.
template <class T>
Status readJSONLines(const std::string& path, int64_t cap, std::vector<T>* out,
                     LineCounts* counts) {
  return scanRecordLines(
      path, cap,
      [&](int64_t line, const std::string& text) {
        T record{};
        if (!json::Unmarshal(text, record)) return false;
        record.Index = line;
        out->push_back(std::move(record));
        return true;
      },
      counts);
}

}  // namespace wispen::groksession::detail
