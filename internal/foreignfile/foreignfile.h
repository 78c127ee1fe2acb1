// Reading and replacing files that belong to other programs (an agent
// runtime's settings), for installers that edit them. A replacement never
// tears: it goes through the atomic writer, keeps the file's mode and (when
// running as root) its owner, and is written through a symbolic link to the
// link's target so the user's link stays. Depends on internal/atomicfile,
// lib/sys and lib/errors only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::foreignfile {

// A file its owner made read-only, or one this account may not write: a
// replacement of it is refused and the file left as it is. Errors carry
// this identity and name the file.
inline constexpr errors::Sentinel ErrReadOnly{"the file is read-only"};

// Reads the whole file, following symbolic links. A missing file fails with
// sys::ErrNotExist; anything that is not a regular file (a FIFO, a device, a
// directory) is refused with sys::ErrNotRegular without blocking on it.
Result<std::string> Read(const std::filesystem::path& path);

// Read for callers to whom a missing file is an ordinary answer: nothing
// (and no error built) when the file is not there, otherwise as Read.
Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path);

// While one is alive, ReadIfExists on the thread that made it answers each
// path from its first read (a missing file included; a failed read is not
// kept): one report that looks at a runtime's settings from several places
// (discovery, the hooks-only check, the broken-settings check) opens each
// file once and sees one moment. A Write on that thread drops all the pass
// holds. For passes that only look; a later pass reads afresh. One pass at a
// time: one made while another is alive keeps nothing.
class ReadPass {
 public:
  ReadPass();
  ~ReadPass();
  ReadPass(const ReadPass&) = delete;
  ReadPass& operator=(const ReadPass&) = delete;

 private:
  friend Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path);
  friend Status Write(const std::filesystem::path& path, std::string_view bytes,
                      uint32_t new_mode);
  std::map<std::string, std::optional<std::string>, std::less<>> read_;
};

// The file a write of `path` replaces: `path` itself, or the final target of
// the chain of symbolic links it starts (relative targets taken from the
// link's folder). A dangling link gives its missing target.
Result<std::filesystem::path> WriteTarget(const std::filesystem::path& path);

// Replaces the file (through links, see `WriteTarget`) with `bytes`: a
// temporary file in the target's folder, flushed and renamed over it. An
// existing file keeps its permission bits and, when the process runs as
// root, its owner and group; a new file gets `new_mode`. An existing target
// that is not a regular file is refused with sys::ErrNotRegular, and one
// that has no write permission bit at all (refused even for root: the mode
// is its owner's wish) or that this account may not write is refused with
// ErrReadOnly; either is left alone. The folder must exist.
Status Write(const std::filesystem::path& path, std::string_view bytes, uint32_t new_mode);

// Called by `Write` with the resolved target just before it is replaced, so
// an installer can keep the file as it was before its first change. Empty
// (nothing called) unless set; whoever sets it puts it back.
extern std::function<void(const std::filesystem::path&)> beforeWrite;

}  // namespace wispen::foreignfile
