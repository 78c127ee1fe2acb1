// Access mode of the system runtime log: "shared" (every account appends and
// reads) or "restricted" (only administrators and the log readers group). The
// mode is a marker file beside the log, believed only when its own ownership
// and permissions show an administrator wrote it. Depends only on lib/errors
// and lib/sys.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve {

inline constexpr std::string_view kLogAccessShared = "shared";
inline constexpr std::string_view kLogAccessRestricted = "restricted";

// The marker's file name, and the marker in the log's directory.
inline constexpr std::string_view kLogAccessMarkerName = ".wispen-log-access";
std::filesystem::path LogAccessMarkerPath(const std::filesystem::path& log_path);

// Trimmed and lower-cased: empty gives "shared"; "shared" and "restricted"
// give themselves; anything else fails with "unknown log access mode %q (want
// shared or restricted)" naming the text as given.
Result<std::string> ParseLogAccess(std::string_view text);

// Records a mode (exact names only): "shared" removes the marker; "restricted"
// writes it atomically (mode 0644) and is refused for a per-user log.
Status SetRuntimeLogAccess(const std::filesystem::path& log_path, std::string_view mode);

// True when the log is a system log whose trusted marker reads "restricted".
// Trusted on Linux: a regular file opened without following links, one link,
// owned by root, not writable by group or others, at most 64 bytes.
bool DefaultRuntimeLogAccessRestricted(const std::filesystem::path& log_path);

extern std::function<bool(const std::filesystem::path&)> RuntimeLogAccessRestricted;

// The marker half of the built-in check, for a caller that already knows the
// log is not private: true when the log's trusted marker says restricted.
bool LogAccessMarkerRestricted(const std::filesystem::path& log_path);

// True when the file carries a POSIX access-control entry for a named user or
// group (another reader besides owner, group and others). False when the file
// has no such entry or cannot be read.
bool DefaultHasReaderACL(const std::filesystem::path& path);
extern std::function<bool(const std::filesystem::path&)> HasReaderACL;

}  // namespace wispen::morvellanobserve
