#include "cmd/cmdutil/not_found.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::cmd {

Error NotFound(Error err) { return errors::WithExitStatus(std::move(err), kExitNotFound); }

Status RequireNamedLog(std::string_view requested, const std::string& log_path) {
  if (sys::TrimSpace(requested).empty() || log_path.empty()) return {};
  // Only a path that is plainly absent counts: a log the rotation has just
  // moved to its first archive is still a log.
  auto absent = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  };
  if (!absent(log_path)) return {};
  if (!absent(morvellanobserve::RuntimeLogArchivePath(log_path, 1).string())) return {};
  return NotFound(errors::Errorf("runtime log {} does not exist", log_path));
}

}  // namespace wispen::cmd
