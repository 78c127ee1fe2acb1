// Duplicate-event detection: whether a new runtime-log line repeats a recent
// line of the log (the same action seen by two capture paths, or read again
// from a runtime's store), judged on a canonical key, the tool-call id and a
// time window.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::morvellanobserve {

struct Event;

// How much of the log's end is searched.
inline constexpr int64_t kDedupeTailBytes = 262144;
// The window the writer passes: 2 seconds.
inline constexpr int64_t kDefaultDedupeWindowNanos = 2'000'000'000;

// True when `line` repeats a line within the last kDedupeTailBytes of the log
// at `log_path`: same action, session, place and target, and either the same
// tool-call id, or another harness within the window (`window_nanos`, 2 s when
// 0 or below, at least 10 s for tool.completed and turn.completed). Only
// file.read, file.modified, file.created, tool.invoked, tool.completed,
// tool.failed, command.executed, mcp.tool_invoked and turn.completed can
// repeat. A log that cannot be opened or read, or is
// not a regular file, gives false.
//
// The process remembers what it judged of the tail of each log it checked
// (at most a few logs), keyed by the file's device, inode, size and
// modification time: the next check of an unchanged log, or of one grown only
// by appends reported to NoteEndpointAppend, reads nothing again. Any other
// change (another writer, a rotation, a rewrite) makes it read the tail anew.
bool IsDuplicateEndpointEvent(const std::filesystem::path& log_path, std::string_view line,
                              int64_t window_nanos);

// The identity and state of an open log file as fstat gives them.
struct LogFileState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  bool operator==(const LogFileState&) const = default;
};

// The state of an open regular file; nullopt when fstat fails or it is not a
// regular file.
std::optional<LogFileState> StatLogFile(int fd);

// The same state from an fstat already taken of a regular file.
LogFileState LogFileStateOf(const struct stat& st);

// Reports that this process appended `line` (with its line break) to the log
// at `log_path` under the log lock, the file being `before` just before the
// write and `after` just after it. When what the duplicate check remembers of
// the log is still `before` and the file grew by exactly the line, the line is
// added to it; otherwise it is forgotten.
void NoteEndpointAppend(const std::filesystem::path& log_path, std::string_view line,
                        const LogFileState& before, const LogFileState& after);

// The modification time of a state noted ahead of its write (see
// IsDuplicateEndpointEventIn); no file has it.
inline constexpr int64_t kUnwrittenMtime = -2;

// The same check for a writer that holds the log lock with the log open as
// `fd`, whose state is `file`: fstat's answer, or, while the writer holds
// lines it noted with NoteEndpointAppend but has not written yet, the state
// after them with kUnwrittenMtime. Reads through `fd` only when nothing is
// remembered of `file`. Nullopt when `file` is such a noted state that is no
// longer remembered: the writer then writes what it holds and asks again.
// `action` is the event's action as the line holds it, when the caller knows
// it: a line whose action can never repeat is then answered without being
// read.
//
// `digest_fd`, when not -1, is the log's lock file, open for reading and
// writing under the held lock: the first check of the log in this process
// then reads the digest of the tail kept there and only the lines it leaves
// in doubt, the line the tail's start cuts and the bytes appended after it
// (a digest that is missing, torn, stale or of another file is ignored and
// the whole tail read), with exactly the answer of the whole tail's scan.
// Every duplicate is judged on the log's own bytes, so a forged digest can
// at worst let a duplicate through. What the check learnt is written back by
// SaveEndpointTailDigest.
std::optional<bool> IsDuplicateEndpointEventIn(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos,
                                               std::optional<std::string_view> action = {},
                                               int digest_fd = -1);

// The same check for a writer that has the event `line` encodes to: `line`
// must be MarshalEvent(event) exactly. The candidate is taken from the
// event's members instead of being read from the line (the line is still
// read when a member is not valid UTF-8); the answer is the same.
// `digest_fd` as for IsDuplicateEndpointEventIn.
std::optional<bool> IsDuplicateEndpointEventOf(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos, const Event& event,
                                               int digest_fd = -1);

// Writes the digest of the log's tail into the lock file `digest_fd` under
// the held lock, when this process's first check of the log read or made
// one and every line written since was reported (NoteEndpointAppend,
// SettleEndpointAppends): `fd` is the log, `file` its state now. Does
// nothing otherwise (a long-lived writer's later appends are read by the
// next process as another writer's); a failed write is ignored.
void SaveEndpointTailDigest(const std::filesystem::path& log_path, int fd, int digest_fd,
                            const LogFileState& file);

// False when a line whose event.action is `action` can never be judged a
// repeat: plain ASCII that, trimmed and lower-cased, is none of the actions
// that can repeat. Text with other characters may fold into one of them and
// gives true.
bool ActionMayRepeat(std::string_view action);

// Whether the log in state `file` ends with a line break, when what is
// remembered of it tells (an empty file does; so does the first check's scan
// of the tail, when it read to the end); nullopt otherwise.
std::optional<bool> EndpointTailEndsWithLineBreak(const std::filesystem::path& log_path,
                                                  const LogFileState& file);

// After the lines noted up to the state `noted` were written and the file is
// `written`: what is remembered becomes `written` when it was `noted` and the
// identity and size agree; otherwise it is forgotten.
void SettleEndpointAppends(const std::filesystem::path& log_path, const LogFileState& noted,
                           const LogFileState& written);

// Forgets what is remembered of the log at `log_path` (a write that failed).
void ForgetEndpointTail(const std::filesystem::path& log_path);

// Stops keeping, in this process, the digest of the tail of the log at
// `log_path` that SaveEndpointTailDigest would write: a writer that never
// writes it (a batch) then appends without the digest's work on every line.
// What is remembered of the tail itself stays.
void DropEndpointTailDigest(const std::filesystem::path& log_path);

// Forgets every remembered tail.
void ResetDedupeTailCache();

// The member at `path` of a decoded line as text: "" when missing or when a
// step is not an object or the value is null; a string trimmed; any other
// value as compact JSON with outer double quotes and blanks trimmed.
std::string nestedString(const json::Value& line, std::initializer_list<std::string_view> path);

// The canonical target of `action` in the decoded line, followed, when both
// are non-empty, by a NUL, "argument:" and the trimmed tool argument.
std::string dedupeTarget(std::string_view action, const json::Value& line);

}  // namespace wispen::morvellanobserve
