// Private helpers of localingest; tests may include this.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/localingest/localingest.h"

namespace wispen::morvellanobserve::localingest::detail {

// Lock files are opened read-write, created 0600, never through a link, and
// must be regular files.
Result<int> OpenLockFile(const std::string& path);
// Exclusive lock, retrying every 10 ms until `wait` has passed.
Result<filelock::Lock> LockWithin(int fd, std::chrono::nanoseconds wait);
// One attempt; nullopt when another holder has it.
Result<std::optional<filelock::Lock>> TryLock(int fd);

// The compact header line's JSON (without line feed).
std::string EncodeHeader(std::string_view log_path);
// Decodes a trimmed reply into `out`.
Status DecodeResponse(std::string_view text, Response& out);
// The reply as "{Accepted:1 Rejected:0 Processed:1 Error:}".
std::string FormatResponse(const Response& r);

}  // namespace wispen::morvellanobserve::localingest::detail
