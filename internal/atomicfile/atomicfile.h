// Whole-file replacement through a temporary file and a rename, so a reader
// sees either the old or the new contents, never a mix. Depends on lib/errors
// and lib/sys only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::atomicfile {

// Replaces `target` with `bytes` and sets `mode` on it. The temporary file,
// "." + base name + "." + random digits in the target's folder, is created
// owner-only, given `mode`, written, flushed to disk, closed and renamed over
// the target, and the folder is flushed after the rename; on any failure
// after it was created it is removed. The error of
// the temporary file's creation (for example a missing folder) is returned
// unchanged. Errors are the system's own ("op path: reason").
Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode);

// The owner given to the replacement before it is renamed into place.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// As `Write`, and when `owner` is set the temporary file is given that owner
// before the rename (a failure to do so fails the write and leaves the
// target as it was).
Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode,
             const std::optional<Owner>& owner);

// A piece of the replacement appended to the temporary file; an error ends
// the write.
using Put = std::function<Status(std::string_view bytes)>;

// As `Write`, with the replacement made piece by piece: `produce` is called
// once with a `put` that appends through a buffer, so the whole replacement
// is never held in memory. An error from `put` or `produce` fails the write
// (the temporary file is removed, the target left as it was) and is
// returned unchanged.
Status WriteStreamed(const std::filesystem::path& target, uint32_t mode,
                     const std::function<Status(const Put& put)>& produce);

// Called, when set, at each durable step of a whole-file replacement, here
// and in the other writers that replace files or folders whole: "created"
// (the temporary exists), "written", "synced", "renamed" and "flushed" (the
// folder), with the target. Tests set it in a child process to kill it at
// one step after another and check what a crash there leaves; nothing else
// sets it.
inline std::function<void(std::string_view step, const std::filesystem::path& target)> StepHook;
// Calls StepHook when it is set.
inline void Step(std::string_view step, const std::filesystem::path& target) {
  if (StepHook) StepHook(step, target);
}

}  // namespace wispen::atomicfile
