#include "internal/sessionsync/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/statefile/statefile.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::sessionsync {

namespace fs = std::filesystem;

std::string UserStatePath(std::string_view file) {
  std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) {
    return (fs::temp_directory_path() / "wispen" / "endpoint" / "state" / file).string();
  }
  return (fs::path(home) / ".wispen" / "endpoint" / "state" / file).string();
}

std::string SystemStatePath(std::string_view file) {
  return (runtimelog::config::SystemBaseDir() / "state" / file).string();
}

std::string StatePathBesideLog(const std::string& state, bool user_mode, std::string_view file,
                               const std::string& user_default) {
  if (!sys::TrimSpace(state).empty()) return state;
  if (!user_mode) {
    std::string log;
    if (auto cfg = runtimelog::config::Load(false); cfg && !cfg->log_path.empty()) {
      log = cfg->log_path;
    } else {
      log = runtimelog::config::SystemLogPath().string();
    }
    // The log's folder as the text before its last slash ("/" for a log at
    // the root, "." for a bare file name, which has none to put FILE in).
    const size_t slash = log.rfind('/');
    const std::string dir = log.empty()                  ? ""
                            : slash == std::string::npos ? "."
                            : slash == 0                 ? "/"
                                                         : log.substr(0, slash);
    if (!dir.empty() && dir != ".") {
      return dir == "/" ? "/" + std::string(file) : dir + "/" + std::string(file);
    }
  }
  return user_default;
}

namespace detail {

bool BlankPath(const std::string& path, bool trim) {
  if (path.empty()) return true;
  return trim && sys::TrimSpace(path).empty();
}

Result<std::optional<std::string>> ReadState(const std::string& path) {
  // Opened as the runtime log is: a link planted in the cursor's place is
  // refused, never read.
  auto bytes = statefile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::optional<std::string>{};
    return bytes.error();
  }
  return std::optional<std::string>{std::move(*bytes)};
}

Status MakeStateDir(const std::string& path, uint32_t dir_mode) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  return sys::MkdirAll(parent, dir_mode == 0 ? 0755 : dir_mode);
}

Status WriteState(const std::string& path, std::string_view bytes) {
  if (auto s = statefile::Check(path); !s) return s;
  return atomicfile::Write(path, bytes, 0600);
}

Status WriteStateStreamed(
    const std::string& path,
    const std::function<Status(const std::function<Status(std::string_view)>& put)>& produce) {
  if (auto s = statefile::Check(path); !s) return s;
  return atomicfile::WriteStreamed(path, 0600, produce);
}

Status WithUpdateLock(const std::string& path, const std::function<Status()>& body) {
  const std::string lock_path = path + ".lock";
  auto opened = statefile::Open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) return opened.error();
  sys::Fd fd = std::move(*opened);
  auto lock = morvellanobserve::filelock::Exclusive(fd.get());
  if (!lock) return lock.error();
  Status result = body();
  (void)lock->Release();  // a failed unlock still ends with the close below
  Status closed = fd.Close(lock_path);
  if (result && !closed) return closed;
  return result;
}

Error NewerStateError(std::string_view name, const std::string& path, int64_t got, int64_t want) {
  Error cause = errors::Wrap(Error(ErrNewerState), "version {} is newer than {}", got, want);
  if (name.empty()) return errors::Wrap(cause, "read collector state {}", path);
  return errors::Wrap(cause, "read {} collector state {}", name, path);
}

}  // namespace detail
}  // namespace wispen::sessionsync
