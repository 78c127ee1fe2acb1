// Running a program to completion and collecting what it prints, with a
// deadline: the one place that spawns, pipes, polls, kills and reaps, so each
// caller only says what it runs and how it reads the outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::sys {

struct RunOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH when
  // `search_path` is set. Must not be empty.
  std::vector<std::string> argv;
  bool search_path = false;
  // The program's environment as "NAME=value" entries; without it the
  // program inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // Written to the program's standard input, which is then closed; without it
  // standard input is /dev/null. Writing ignores SIGPIPE for this process
  // (once), so a program that stops reading cannot end the caller.
  std::optional<std::string_view> input;
  // Where standard error goes: /dev/null, into `output` with standard output,
  // or into `error_output` on its own.
  enum class Stderr { kNull, kMerge, kCapture };
  Stderr stderr_to = Stderr::kNull;
  // The program must end within this; past it the program (and with
  // `own_group` every process of its group) is killed. None: no limit.
  std::optional<std::chrono::milliseconds> deadline;
  // Once the program has ended, how much longer its pipes are read while
  // something it started still holds them open.
  std::chrono::milliseconds grace{200};
  // Output beyond this many bytes (per stream) is read and dropped.
  size_t max_output = static_cast<size_t>(-1);
  // Starts the program in a process group of its own; when it is done the
  // whole group is killed, so nothing it left behind lives on. The leader
  // stays unreaped until then, so the group id cannot be reused meanwhile.
  bool own_group = false;
  // Asked every few milliseconds while the program runs; true ends the run
  // as a passed deadline does (the program, or its group, is killed and
  // `timed_out` is set). Lets a caller tie the run to its own cancellation.
  std::function<bool()> stop;
  // Called once, right after the program has started (never when it failed
  // to start), for callers that count what they spawn.
  std::function<void()> on_start;
};

struct RunResult {
  // Zero when the program started; otherwise the error number of the failed
  // pipe or spawn.
  int start_error = 0;
  std::string output;
  std::string error_output;
  // The program ended before the deadline.
  bool ended = false;
  // The deadline passed first and the program was killed.
  bool timed_out = false;
  // Every pipe reached end of file.
  bool output_complete = false;
  // The wait status (valid when started).
  int status = 0;

  bool started() const { return start_error == 0; }
  // Ended by itself with exit status 0.
  bool Succeeded() const;
  // The exit status, or -1 when it did not exit normally.
  int ExitCode() const;
  // The signal that ended it, or 0.
  int TermSignal() const;
};

RunResult RunProgram(const RunOptions& options);

struct LookPathOptions {
  // PATH when the variable is unset.
  std::string_view path_default;
  // A name holding a slash is taken as it is (checked like a candidate);
  // when false such a name is never found.
  bool allow_slash = true;
  // Searches only absolute entries: an empty entry (the working folder) and
  // relative ones are skipped, so a checked-out tree cannot plant a program.
  // When false an empty entry means ".".
  bool absolute_dirs_only = false;
  // Decides whether a candidate is usable; empty: a regular file this
  // process may execute.
  std::function<bool(const std::string&)> accept;
};

// The search execvp(3) does for `name` over PATH, in order. Answers the first
// usable candidate, or nothing (an empty name is never found).
std::optional<std::string> LookPath(std::string_view name, const LookPathOptions& options = {});

// A regular file (links followed) this process may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace wispen::sys
