// One gzip member built from input given in pieces, so that a large file can
// be compressed without holding it whole. zlib.h stays in the .cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/compress/gzip.h"
#include "lib/errors/errors.h"

namespace wispen::compress {

// Appends the compressed bytes to `out` as they are produced; the caller may
// take them out of `out` (for example write them to a file and clear it)
// between calls. Finish ends the member; the writer is spent afterwards.
class GzipWriter {
 public:
  // `level` is -1 (the default) or 0..9; any other level makes the first
  // Write or Finish fail.
  explicit GzipWriter(std::string& out, int level = kDefaultLevel);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status Write(std::string_view data);
  Status Finish();

 private:
  Status Run(std::string_view data, bool finish);
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string& out_;
  int level_;
};

}  // namespace wispen::compress
