// A read mark (ReadMark) kept between runs in a state file beside the log:
// each file it read is known by its device, inode, size (an archive also by
// its modification time) and the SHA-256 of its last block before that
// size, so a later run that finds the same files reads only what was
// appended since, and any other log (rotated, shorter, changed in its last
// block) is read from the start. Also the rules for trusting such a state
// file. Knows nothing of what a state holds besides the mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/logread/logread.h"

namespace wispen::endpoint::dashboard::logread {

// The bytes before a file's mark whose hash a saved mark is keyed by.
inline constexpr uint64_t kSavedMarkBlockBytes = 4096;

// One file of a saved mark: an archive read whole, or the live log up to
// `size` (the end of its last whole line, `lines` lines before it), with
// the SHA-256 (lower-case hex) of the block before `size`.
struct SavedMarkFile {
  int64_t archive = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t lines = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::string last_block_sha256;
};

// A ReadMark as a state file keeps it (JSON fields in saved_mark_json.h).
struct SavedMark {
  std::optional<SavedMarkFile> live;
  std::vector<SavedMarkFile> archives;
};

// `mark` as a state keeps it, each file's last block hashed through the
// files `opened` (those ReadOn handed over with the mark); nullopt when a
// file the mark names is not open there or its last block cannot be read.
std::optional<SavedMark> SaveReadMark(const ReadMark& mark, const OpenedSources& opened);

// The ReadMark `saved` names for the log at `log_path`: valid when every
// file it names is still the file it read (the same device and inode, no
// shorter, an archive the same size and modification time, and the same
// last block before the saved size); an invalid mark otherwise, so the
// next ReadOn reads everything.
ReadMark RestoreReadMark(const fs::path& log_path, const SavedMark& saved);

// The text of a state file kept beside the log, when it is a regular file
// (not a link, not a FIFO) owned by this process's user that no other user
// may read or write, of at most `max_bytes`; nullopt for anything else, a
// missing file included (the state is then rebuilt).
std::optional<std::string> ReadOwnStateFile(const fs::path& path, uint64_t max_bytes);

// Where a state called `suffix` of the log at `log_path` is kept: beside
// it, as "<log name><suffix>".
fs::path StateBesideLog(const fs::path& log_path, std::string_view suffix);

}  // namespace wispen::endpoint::dashboard::logread
