// Machine-wide files are read and replaced without following links: a link
// planted in a world-readable system folder must not redirect a root write.
#include "internal/mcpmanaged/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::mcpmanaged {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxSystemFile = 16ull << 20;

// The file's kind without following a link: 0 absent, else the mode.
errors::Result<mode_t> LookAtSystemFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return mode_t{0};
    return sys::ErrnoError(errno, "lstat", path);
  }
  if (S_ISLNK(st.st_mode))
    return errors::Errorf("{} is a symlink; Wispen does not write through it", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("{} is not a regular file", path);
  return st.st_mode;
}

}  // namespace

std::vector<std::string> Names(const Servers& servers) {
  std::vector<std::string> names;
  for (const auto& [name, _] : servers) names.push_back(name);
  return names;  // std::map keeps byte order
}

Result Failed(Result r, Error e) {
  r.action = "failed";
  r.servers.reset();
  r.conflicts.clear();
  r.detail = e.Message();
  r.Err = std::move(e);
  return r;
}

std::optional<SystemFile> ReadStatusFile(RuntimeStatus& s, std::string runtime, std::string path) {
  s.runtime = std::move(runtime);
  s.path = std::move(path);
  auto file = ReadSystemFile(s.path);
  if (!file) {
    s.error = file.error().Message();
    return std::nullopt;
  }
  return std::move(*file);
}

errors::Result<SystemFile> ReadSystemFile(const std::string& path) {
  auto mode = LookAtSystemFile(path);
  if (!mode) return mode.error();
  if (*mode == 0) return SystemFile{};
  auto data = sys::ReadRegularFile(path, kMaxSystemFile);
  if (!data) return data.error();
  return SystemFile{std::move(*data), true};
}

errors::Status MkdirReadable(const std::string& dir) {
  std::vector<fs::path> missing;
  fs::path at(dir);
  while (true) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return sys::ErrnoError(errno, "stat", at);
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) break;
    at = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return sys::ErrnoError(errno, "mkdir", *it);
    if (::chmod(it->c_str(), 0755) != 0) return sys::ErrnoError(errno, "chmod", *it);
  }
  return {};
}

errors::Status WriteSystemFile(const std::string& path, std::string_view content,
                               const std::optional<SystemFile>& expect) {
  auto kind = LookAtSystemFile(path);
  if (!kind) return kind.error();
  const mode_t mode = *kind == 0 ? 0644 : (*kind & 0777);
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (auto st = MkdirReadable(dir.string()); !st) return st;
  std::string tmpl = (dir / ("." + target.filename().string() + ".wispen-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "create temporary file", tmpl);
  const std::string tmp = tmpl;
  struct Cleanup {
    const std::string& tmp;
    ~Cleanup() { ::unlink(tmp.c_str()); }
  } cleanup{tmp};
  if (auto written = sys::WriteAllAndSync(fd, content, tmp); !written) {
    ::close(fd);
    return written.error();
  }
  if (::close(fd) != 0) return sys::ErrnoError(errno, "close", tmp);
  if (::chmod(tmp.c_str(), mode) != 0) return sys::ErrnoError(errno, "chmod", tmp);
  sys::Fd lock_fd;
  std::optional<morvellanobserve::filelock::Lock> lock;
  if (expect) {
    const std::string lock_path = path + ".wispen.lock";
    lock_fd = sys::Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_fd) return sys::ErrnoError(errno, "open", lock_path);
    auto l = morvellanobserve::filelock::Exclusive(lock_fd.get());
    if (!l) return l.error();
    lock = std::move(*l);
    auto now = ReadSystemFile(path);
    if (!now) return now.error();
    if (now->exists != expect->exists || now->content != expect->content) {
      return errors::Errorf("{} changed while Wispen was editing it; nothing was written", path);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sys::ErrnoError(errno, "rename", tmp);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace wispen::mcpmanaged
