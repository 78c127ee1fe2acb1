#include "internal/runtimelog/sysacl/systemtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "lib/sys/sys.h"

namespace wispen::runtimelog::sysacl::posix {

namespace fs = std::filesystem;

namespace {

std::string Clean(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

class TreeWalk {
 public:
  explicit TreeWalk(const std::vector<std::string>& skip) {
    for (const auto& s : skip) {
      if (!s.empty()) skip_.insert(Clean(s));
    }
  }

  // Secures the open object `fd` known as `path`, and below it when it is a
  // directory. Takes ownership of `fd`.
  void Secure(int raw_fd, const std::string& path) {
    sys::Fd fd(raw_fd);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      Fail(errno, "stat", path);
      return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    if (st.st_uid != 0 || st.st_gid != 0) {
      if (::fchown(fd.get(), 0, 0) != 0) Fail(errno, "chown", path);
    }
    mode_t mode = st.st_mode & 07777;
    if ((mode & 022) != 0 && ::fchmod(fd.get(), mode & ~static_cast<mode_t>(022)) != 0) {
      Fail(errno, "chmod", path);
    }
    if (S_ISDIR(st.st_mode)) Children(fd.get(), path);
  }

  Status Result() {
    if (errs_.empty()) return {};
    if (errs_.size() == 1) return errs_[0];
    return errors::Join(std::move(errs_));
  }

 private:
  void Children(int dir_fd, const std::string& path) {
    int dup = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) {
      Fail(errno, "open", path);
      return;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      Fail(errno, "open", path);
      ::close(dup);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const auto& name : names) {
      std::string child = path + "/" + name;
      if (skip_.contains(Clean(child))) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) Fail(errno, "stat", child);
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) Fail(errno, "open", child);
        continue;
      }
      Secure(fd, child);
    }
  }

  void Fail(int err, std::string_view op, const std::string& path) {
    errs_.push_back(sys::ErrnoError(err, op, path));
  }

  std::set<std::string> skip_;
  std::vector<Error> errs_;
};

}  // namespace

Status SecureSystemTree(const std::string& root, const std::vector<std::string>& skip) {
  if (auto st = sys::MkdirAll(root, 0755); !st) return st;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "open", root);
  TreeWalk walk(skip);
  walk.Secure(fd, Clean(root));
  return walk.Result();
}

}  // namespace wispen::runtimelog::sysacl::posix
