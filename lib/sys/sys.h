// Operating-system helpers for the whole program: reading and writing files,
// environment lookups and switches, terminal detection, the replaceable clock.
// Knows nothing of wispen's own records; depends only on lib/errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::sys {

namespace fs = std::filesystem;

inline constexpr errors::Sentinel ErrNotExist{"file does not exist"};
inline constexpr errors::Sentinel ErrExist{"file already exists"};
inline constexpr errors::Sentinel ErrPermission{"permission denied"};
inline constexpr errors::Sentinel ErrNotRegular{"not a regular file"};
inline constexpr errors::Sentinel ErrTooLarge{"file too large"};

// An error for a failed system call on `path`, rendered "op path: strerror",
// carrying errno and, for ENOENT / EEXIST / EACCES / EPERM, the matching
// sentinel above.
Error ErrnoError(int errno_value, std::string_view op, const fs::path& path);
Error ErrnoError(int errno_value, std::string_view op);

// An owned file descriptor, closed on destruction; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now and returns the close's failure, naming `path`; nothing to
  // close succeeds.
  Status Close(const fs::path& path);

 private:
  int fd_ = -1;
};

// Reads the whole file. A missing file fails with ErrNotExist.
Result<std::string> ReadFile(const fs::path& path);

// Reads a file the system did not create: opened without following a final
// link and without blocking (so a FIFO cannot hang the read), refused with
// ErrNotRegular unless it is a regular file, and refused with ErrTooLarge when
// it holds more than `max_bytes`.
Result<std::string> ReadRegularFile(const fs::path& path, uint64_t max_bytes);

// Reads an open descriptor to its end in large blocks (a pipe, a terminal,
// standard input); `name` labels errors. More than `max_bytes` fails with
// ErrTooLarge. The descriptor is left open.
Result<std::string> ReadFd(int fd, const fs::path& name, uint64_t max_bytes = UINT64_MAX);

// Reads a stream to its end in large blocks. For std::cin the bytes the
// stream has buffered come first and the rest is read from descriptor 0
// directly, bypassing the stream's small buffer. Sets the stream's eof bit.
Result<std::string> ReadStream(std::istream& in, uint64_t max_bytes = UINT64_MAX);

// Creates or truncates `path` and writes `bytes`, then sets `mode`. Not atomic:
// use the atomic writer for files that must not tear.
Status WriteFile(const fs::path& path, std::string_view bytes, uint32_t mode = 0644);

// Creates the directory and its parents with `mode` (existing ones are kept).
Status MkdirAll(const fs::path& path, uint32_t mode = 0755);

// The variable's value, or nullopt when unset.
std::optional<std::string> Getenv(const char* name);
// The variable's value, or "" when unset.
std::string GetenvOr(const char* name, std::string_view fallback = "");
// The same for a name that need not end in a NUL byte (a name read from a
// table); a name holding a NUL byte is unset. Short names are not copied to
// the heap.
std::optional<std::string> Getenv(std::string_view name);
std::string GetenvOr(std::string_view name, std::string_view fallback = "");

// The folder for temporary files: TMPDIR when set and not empty, else
// /tmp.
std::string TempFolder();

// A new file private to the user in `dir` that no name reaches: made as
// `prefix` with a random suffix and unlinked at once. Closed on exec. -1
// (errno set) when none can be made.
int OpenUnlinkedFile(const std::filesystem::path& dir, std::string_view prefix);

// Writes all of `data` to `fd` (again after an interruption or a short
// count), then flushes it to the disk. Errors: "write NAME: ..." and
// "sync NAME: ...". The descriptor stays open either way.
Status WriteAllAndSync(int fd, std::string_view data, const fs::path& name);
// Writes or reads all `n` bytes at `offset`, through interruptions and
// short counts; false on a failure (errno set) or, reading, on an end of
// file first.
bool WriteAllAt(int fd, const void* data, size_t n, uint64_t offset);
bool ReadAllAt(int fd, void* data, size_t n, uint64_t offset);

// The current account's home folder: HOME (trimmed) when set, else the
// password database's entry for the effective user; "" when neither is known.
std::string AccountHome();
// Sets or removes a process environment variable.
void Setenv(const char* name, const std::string& value);
void Unsetenv(const char* name);

// Reads a switch value: trimmed and in any case, "0", "no", "off", "false" are
// off and "1", "on", "yes", "true" on; anything else (or empty) is nullopt.
std::optional<bool> ParseSwitch(std::string_view value);
// ParseSwitch of the named variable; nullopt when unset or not a switch.
std::optional<bool> EnvSwitch(const char* name);

// True when the descriptor is an interactive terminal.
bool IsTerminal(int fd);
// False when NO_COLOR is set non-empty or TERM is exactly "dumb"; otherwise
// true only when `fd` is a terminal. A negative fd (not a file) is false.
bool ShouldUseColor(int fd);

// Removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view text);

// `dir` joined with a relative `name` as fs::path's operator/ joins them (a
// separator unless `dir` is empty or ends in one), built as text: a path
// built part by part splits itself into components at every step, which
// costs a hook more than the rest of its path work.
std::string JoinPathText(std::string dir, std::string_view name);

// True when the texts are equal ignoring the case of ASCII letters; other
// bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The clock every component reads; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point DefaultNow();

// An RFC 3339 time ("2025-01-02T03:04:05.123Z" or with a "+hh:mm" offset;
// "T" and "Z" in either case, up to nine fraction digits); nullopt for
// anything else. The clock counts nanoseconds, which reach only the years
// 1677 to 2262: a valid time after that range is time_point::max() and one
// before it time_point::min(), so it still compares as far future or far past.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);
// True for the two saturated values ParseRFC3339 gives for times outside the
// clock's range; a caller that writes a parsed time back as text keeps the
// original text for these.
bool OutsideClockRange(std::chrono::system_clock::time_point t);
// The time `ms` milliseconds after 1970 (before it when negative), saturated
// as ParseRFC3339 saturates: past the clock's range it is time_point::max()
// or time_point::min(), never a wrapped time.
std::chrono::system_clock::time_point FromUnixMillis(int64_t ms);
// The same for `us` microseconds.
std::chrono::system_clock::time_point FromUnixMicros(int64_t us);
extern Clock Now;

}  // namespace wispen::sys
