// Which agent sessions wrote which repository files in a time window, read
// from the runtime log and its archives: file-write events, shell commands
// that write files, and patches that add, update, delete or move files.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitlink/gitlink.h"
#include "lib/json/value.h"

namespace wispen::morvellanobserve {
struct Event;
}

namespace wispen::gitlink {

// What one session wrote in the window.
struct SessionEvidence {
  gitlink::Link Link;  // URL always empty
  // The first absolute working directory its events reported, cleaned.
  std::string WorkingDirectory;
  // Repository path -> time of the latest write seen.
  std::map<std::string, Stamp> Files;

  // Keeps the later of the stored and the given time.
  void recordFile(const std::string& path, const Stamp& at);
  // The latest stored time among `paths`; zero when none is present.
  Stamp LastWrite(const std::vector<std::string>& paths) const;
};

// Session key (harness "/" session id) -> evidence.
using Evidence = std::map<std::string, SessionEvidence>;

// Reads the log and its archives .1 to .5 (newest first, stopping at the
// first one last modified before `since`) for the writes of every session
// between `since` and `until`, both inclusive. Missing files are skipped;
// sessions with no file in the work tree are left out. An open error other
// than absence, a read error or the end of `ctx` is returned.
errors::Result<Evidence> ReadEvidence(const context::Context& ctx, const std::string& log_path,
                                      const Stamp& since, const Stamp& until, const Repo& repo);

// The paths one event wrote, as reported, repeats allowed.
std::vector<std::string> writtenPaths(const morvellanobserve::Event& event);
// The files a shell command line writes with a known target; nothing when
// the line does not parse; relative targets after a cd are dropped.
std::vector<std::string> ShellWrittenPaths(std::string_view command);
// The paths "*** Add File:", "*** Update File:", "*** Delete File:" and
// "*** Move to:" lines name, in order, without repeats.
std::vector<std::string> PatchPaths(std::string_view text);
// The patch paths anywhere in decoded tool-call arguments (strings holding
// JSON are decoded and searched again).
std::vector<std::string> patchPathsIn(const json::Value& v);

// The longest runtime-log line the readers of this folder look at (line
// feed included).
inline constexpr size_t kMaxLogLine = 4 * 1024 * 1024;

// Reads lines through a 64 KiB buffer; a line longer than `limit` bytes
// (line feed included) is dropped without being kept and read as empty.
// Lines come without their trailing carriage returns and line feeds; a last
// line without a line feed counts.
class LineReader {
 public:
  LineReader(std::FILE* f, size_t limit) : f_(f), limit_(limit) {}
  // False at the end of the file (or on a read error: see `error`).
  bool readLine(std::string& line);
  int error() const { return error_; }

 private:
  std::FILE* f_;
  size_t limit_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

// Opens a runtime-log file for reading without blocking on a FIFO; null
// with errno set when it cannot be opened or is not a regular file (errno
// 0 then).
std::FILE* OpenLogFile(const std::string& path);

namespace detail {

struct PathCache;

struct pendingPath {
  std::string path;
  Stamp at;
};

// Scans one file into the shared maps; a missing file is skipped.
Status scanLogFile(const context::Context& ctx, const std::string& file, const Stamp& since,
                   const Stamp& until, const Repo& repo, Evidence& evidence,
                   std::map<std::string, std::vector<pendingPath>>& pending, PathCache& cache);

}  // namespace detail

}  // namespace wispen::gitlink
