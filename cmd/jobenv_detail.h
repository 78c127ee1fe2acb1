// The scheduled job's environment file, private to cmd: a JSON object whose
// "env" member maps variable names to values. The small reader here stands in
// until the shared JSON library is used for it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::cmd::detail {

using JobEnv = std::map<std::string, std::string>;

// Decodes the file's bytes. The top level must be an object (or null); its
// "env" member (matched exactly, else ignoring case; absent or null means
// empty) must be an object of text values. Other members are skipped. Invalid
// UTF-8 in texts becomes U+FFFD.
Result<JobEnv> ParseJobEnv(std::string_view bytes);

// Whether a file with this owner and mode may steer the environment of a
// process running as `euid`: owned by that user or by root, and writable by
// neither group nor others.
Status CheckJobEnvOwner(const std::filesystem::path& path, unsigned owner_uid, unsigned mode,
                        unsigned euid);

// Reads and decodes the file: opened without following a final link or
// blocking, refused unless it is a regular file passing CheckJobEnvOwner and
// at most 1 MiB. Read errors come back unchanged; a decode error is
// "read the scheduled job environment <path>: <cause>".
Result<JobEnv> ReadJobEnvFile(const std::filesystem::path& path);

}  // namespace wispen::cmd::detail
