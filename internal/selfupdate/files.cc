// File utilities of the install run: the update lock, archive entry
// confinement, the tarball unpacker of test mode, and the tree copy and move
// behind the rollback snapshot.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal/selfupdate/selfupdate_detail.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::selfupdate::detail {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, const char* data, size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "write", path);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The components of a cleaned relative path.
std::vector<std::string> Components(const fs::path& rel) {
  std::vector<std::string> out;
  for (const auto& part : rel) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Opens (creating with mode 0755 when missing) each directory below `root`
// without following a link; returns the last one.
Result<Fd> OpenDirs(int root, const std::vector<std::string>& parts, size_t count,
                    const fs::path& dest) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return sys::ErrnoError(errno, "open", dest);
  fs::path shown = dest;
  for (size_t i = 0; i < count; ++i) {
    shown /= parts[i];
    int next = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return sys::ErrnoError(errno, "mkdir", shown);
      next = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return sys::ErrnoError(errno, "open", shown);
    cur = Fd(next);
  }
  return cur;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Result<UpdateLock> acquireLock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return sys::ErrnoError(errno, "open", path);
  auto lock = morvellanobserve::filelock::TryExclusive(fd);
  if (!lock) {
    ::close(fd);
    return lock.error();
  }
  return UpdateLock(fd);
}

Result<fs::path> safeJoin(const fs::path& dir, std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\') || fs::path(name).is_absolute())
    return errors::Errorf("absolute path in archive entry: {}", textquote::Quote(name));
  if (name.find("..") != std::string_view::npos)
    return errors::Errorf("path traversal in archive entry: {}", textquote::Quote(name));
  fs::path clean_dir = dir.lexically_normal();
  std::string base = clean_dir.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  fs::path joined = (clean_dir / fs::path(name)).lexically_normal();
  std::string j = joined.string();
  while (j.size() > 1 && j.back() == '/') j.pop_back();
  const std::string prefix = base == "/" ? base : base + "/";
  if (j != base && !j.starts_with(prefix))
    return errors::Errorf("archive entry escapes destination: {}", textquote::Quote(name));
  return fs::path(j);
}

Status extractTarballInto(const fs::path& archive_path, const fs::path& dest) {
  {
    Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return sys::ErrnoError(errno, "open", archive_path);
    unsigned char b[10] = {};
    ssize_t n = ::read(in.get(), b, sizeof b);
    if (n < 0) return sys::ErrnoError(errno, "read", archive_path);
    if (n < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8)
      return errors::New("gzip: invalid header");
  }
  // Every entry name is checked before anything is written, so a refused
  // archive leaves nothing behind.
  {
    std::unique_ptr<struct archive, ArchiveFree> check(archive_read_new());
    archive_read_support_filter_gzip(check.get());
    archive_read_support_format_tar(check.get());
    if (archive_read_open_filename(check.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      const char* text = archive_error_string(check.get());
      return errors::Errorf("gzip: {}", text ? text : "unreadable archive");
    }
    while (true) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(check.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        const char* text = archive_error_string(check.get());
        return errors::Errorf("tar: {}", text ? text : "unreadable archive");
      }
      const char* raw_name = archive_entry_pathname(entry);
      if (auto target = safeJoin(dest, raw_name ? raw_name : ""); !target) return target.error();
      archive_read_data_skip(check.get());
    }
  }
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return sys::ErrnoError(errno, "open", dest);
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return errors::Errorf("gzip: {}", text ? text : "unreadable archive");
  }
  std::string buffer(64 * 1024, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* text = archive_error_string(a.get());
      return errors::Errorf("tar: {}", text ? text : "unreadable archive");
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto target = safeJoin(dest, name);
    if (!target) return target.error();
    const fs::path rel = target->lexically_relative(dest.lexically_normal());
    std::vector<std::string> parts = Components(rel);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      auto dir = OpenDirs(root.get(), parts, parts.size(), dest);
      if (!dir) return dir.error();
      continue;
    }
    if (type != AE_IFREG || parts.empty()) continue;  // links, devices, FIFOs: skipped
    auto parent = OpenDirs(root.get(), parts, parts.size() - 1, dest);
    if (!parent) return parent.error();
    Fd out(::openat(parent->get(), parts.back().c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return sys::ErrnoError(errno, "open", *target);
    if (::fchmod(out.get(), archive_entry_perm(entry) & 0777) != 0)
      return sys::ErrnoError(errno, "chmod", *target);
    uint64_t written = 0;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        const char* text = archive_error_string(a.get());
        return errors::Errorf("tar: {}", text ? text : "unreadable archive");
      }
      // Past the entry cap the rest is read and dropped.
      uint64_t room = kMaxEntryBytes - written;
      size_t keep = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n)));
      if (keep > 0) {
        if (auto st = WriteAll(out.get(), buffer.data(), keep, *target); !st) return st;
        written += keep;
      }
    }
    if (::close(out.release()) != 0) return sys::ErrnoError(errno, "close", *target);
  }
}

Status copyFile(const fs::path& src, const fs::path& dst, uint32_t mode) {
  if (auto st = sys::MkdirAll(dst.parent_path(), 0755); !st) return st;
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return sys::ErrnoError(errno, "open", src);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.get() < 0) return sys::ErrnoError(errno, "open", dst);
  if (::fchmod(out.get(), mode) != 0) return sys::ErrnoError(errno, "chmod", dst);
  std::string buffer(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", src);
    }
    if (n == 0) break;
    if (auto st = WriteAll(out.get(), buffer.data(), static_cast<size_t>(n), dst); !st) return st;
  }
  if (::close(out.release()) != 0) return sys::ErrnoError(errno, "close", dst);
  return {};
}

Status copyTree(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return sys::ErrnoError(errno, "lstat", src);
  if (S_ISLNK(st.st_mode)) {
    // A link is copied as a link, so a loop cannot make the copy recurse.
    std::string target(4096, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return sys::ErrnoError(errno, "readlink", src);
    target.resize(static_cast<size_t>(n));
    if (auto made = sys::MkdirAll(dst.parent_path(), 0755); !made) return made;
    if (::symlink(target.c_str(), dst.c_str()) != 0) return sys::ErrnoError(errno, "symlink", dst);
    return {};
  }
  if (S_ISREG(st.st_mode)) return copyFile(src, dst, st.st_mode & 07777);
  if (!S_ISDIR(st.st_mode)) return {};  // sockets, FIFOs and devices are not copied
  if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
    return sys::ErrnoError(errno, "mkdir", dst);
  ::chmod(dst.c_str(), st.st_mode & 07777);
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(src.c_str()), ::closedir);
    if (!dir) return sys::ErrnoError(errno, "open", src);
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto copied = copyTree(src / n, dst / n); !copied) return copied;
  }
  return {};
}

int DefaultRenamePath(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status movePath(const fs::path& from, const fs::path& to) {
  int e = renamePath(from, to);
  if (e == 0) return {};
  if (e != EXDEV) return sys::ErrnoError(e, "rename", from);
  // Different file systems: copy, then remove the source. A partial copy is
  // removed again so the destination is either whole or absent.
  if (auto copied = copyTree(from, to); !copied) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return copied;
  }
  std::error_code ec;
  fs::remove_all(from, ec);
  if (ec) return sys::ErrnoError(ec.value(), "remove", from);
  return {};
}

std::function<int(const fs::path&, const fs::path&)> renamePath = DefaultRenamePath;

}  // namespace wispen::selfupdate::detail
