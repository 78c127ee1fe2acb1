#include "internal/sessionfs/sessionfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>

#include "internal/sessionfs/sessionfs_detail.h"

namespace wispen::sessionfs {

namespace {

constexpr std::string_view kOutside = "outside the console user's home";
constexpr int kMaxLinks = 40;

std::atomic<std::shared_ptr<Confinement>> g_active;

Error NotExist(std::string_view op, const std::string& path) {
  return errors::Wrap(Error(sys::ErrNotExist), "{} {}", op, path);
}

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.uid = st.st_uid;
  return info;
}

using detail::BaseName;

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::deque<std::string> Split(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

sys::Fd Dup(int fd) { return sys::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

void ClearNonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Where a confined path leads: the directory it was found in and its name
// (empty when it is a directory reached through ".." or a link), an O_PATH
// handle on the file itself and its status.
struct Resolved {
  sys::Fd parent;
  std::string name;
  sys::Fd target;
  struct stat st {};
};

// Walks `rel` below `root` one component at a time with O_NOFOLLOW, resolving
// links itself so that neither a link nor ".." can leave the home.
Result<Resolved> Resolve(int root, const std::string& home, std::string_view rel,
                         bool follow_final) {
  std::deque<std::string> todo = Split(rel);
  std::vector<sys::Fd> stack;
  auto cur = [&] { return stack.empty() ? root : stack.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp == "..") {
      if (stack.empty()) return Error("the path climbs out of the console user's home");
      stack.pop_back();
      continue;
    }
    sys::Fd fd(::openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sys::ErrnoError(errno, "open", comp);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", comp);
    const bool last = todo.empty();
    if (S_ISLNK(st.st_mode) && (!last || follow_final)) {
      if (++links > kMaxLinks) return sys::ErrnoError(ELOOP, "open", comp);
      char buf[4096];
      ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf);
      if (n < 0) return sys::ErrnoError(errno, "readlink", comp);
      std::string target(buf, static_cast<size_t>(n));
      std::deque<std::string> parts;
      if (!target.empty() && target.front() == '/') {
        auto inside = detail::Rel(home, target);
        if (!inside)
          return errors::Errorf("symbolic link {} leads outside the console user's home", comp);
        stack.clear();
        parts = Split(*inside);
      } else {
        parts = Split(target);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      Resolved r;
      r.parent = Dup(cur());
      r.name = comp;
      r.target = std::move(fd);
      r.st = st;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) return sys::ErrnoError(ENOTDIR, "open", comp);
    stack.push_back(std::move(fd));
  }
  Resolved r;
  r.target = Dup(cur());
  if (!r.target || ::fstat(r.target.get(), &r.st) != 0) return sys::ErrnoError(errno, "stat", home);
  return r;
}

// A missing file is a plain does-not-exist error; anything else a refusal.
Error Failed(Confinement& c, std::string_view op, const std::string& path, const Error& err) {
  if (errors::Is(err, sys::ErrNotExist)) return NotExist(op, path);
  return c.Refuse(op, path, err.Message());
}

// Directories pass; regular files pass when the owner test allows them;
// anything else is refused.
std::optional<Error> Check(Confinement& c, std::string_view op, const std::string& path,
                           const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    return c.Refuse(op, path, "not a regular file (" + detail::TypeString(st.st_mode) + ")");
  }
  if (c.uid() >= 0 && static_cast<int64_t>(st.st_uid) != c.uid()) {
    return c.Refuse(
        op, path,
        fmt::format("owned by uid {}, not by the console user (uid {})", st.st_uid, c.uid()));
  }
  return std::nullopt;
}

// The confined open: resolve, check, then open the very file resolved.
Result<File> ConfinedOpen(Confinement& c, std::string_view op, const std::string& path) {
  auto rel = detail::Rel(c.home(), path);
  if (!rel) return c.Refuse(op, path, std::string(kOutside));
  auto r = Resolve(c.root(), c.home(), *rel, true);
  if (!r) return Failed(c, op, path, r.error());
  if (auto refused = Check(c, op, path, r->st)) return *refused;
  File f;
  f.path = path;
  if (S_ISDIR(r->st.st_mode)) {
    f.fd = sys::Fd(::openat(r->target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    f.fd = sys::Fd(::openat(r->parent.get(), r->name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  }
  if (!f.fd) return Failed(c, op, path, sys::ErrnoError(errno, op, path));
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0)
    return Failed(c, op, path, sys::ErrnoError(errno, "stat", path));
  if (st.st_dev != r->st.st_dev || st.st_ino != r->st.st_ino) {
    return c.Refuse(op, path, "changed while it was opened");
  }
  ClearNonblock(f.fd.get());
  return f;
}

Result<File> PlainOpen(const std::string& path) {
  File f;
  f.path = path;
  f.fd = sys::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd) return sys::ErrnoError(errno, "open", path);
  ClearNonblock(f.fd.get());
  return f;
}

std::shared_ptr<Confinement> Active() { return g_active.load(); }

Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& path) {
  sys::Fd copy = Dup(dir_fd);
  if (!copy) return sys::ErrnoError(errno, "open", path);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return sys::ErrnoError(errno, "open", path);
  (void)copy.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return sys::ErrnoError(err, "readdir", path);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a listed entry may be seen. Links are judged by their target
// inside the home, other entries by their own status.
bool Admit(Confinement* c, const std::string& path, const struct stat& own) {
  if (c == nullptr || S_ISDIR(own.st_mode)) return true;
  if (S_ISLNK(own.st_mode)) {
    auto rel = detail::Rel(c->home(), path);
    if (!rel) {
      (void)c->Refuse("stat", path, std::string(kOutside));
      return false;
    }
    auto r = Resolve(c->root(), c->home(), *rel, true);
    if (!r) {
      (void)Failed(*c, "stat", path, r.error());
      return false;
    }
    return !Check(*c, "stat", path, r->st);
  }
  return !Check(*c, "lstat", path, own);
}

// Lists the open directory `dir_fd` (at `path`) with each entry's own status,
// keeping the admitted ones.
Result<std::vector<std::pair<DirEntry, struct stat>>> List(Confinement* c, int dir_fd,
                                                           const std::string& path) {
  auto names = ListNames(dir_fd, path);
  if (!names) return names.error();
  std::vector<std::pair<DirEntry, struct stat>> out;
  for (auto& name : *names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!Admit(c, Join(path, name), st)) continue;
    out.push_back({DirEntry{name, st.st_mode & S_IFMT}, st});
  }
  return out;
}

Status WalkFrom(Confinement* c, int dir_fd, const std::string& path, const DirEntry& entry,
                const WalkFunc& fn) {
  if (auto s = fn(path, &entry, nullptr); !s) return s;
  if (!entry.IsDir()) return {};
  auto entries = List(c, dir_fd, path);
  if (!entries) {
    Error err = c ? Failed(*c, "walk", path, entries.error()) : entries.error();
    auto s = fn(path, &entry, &err);
    if (!s && errors::Is(s.error(), ErrSkipDir)) return {};
    return s;
  }
  for (auto& [child, st] : *entries) {
    const std::string child_path = Join(path, child.name);
    Status s;
    if (child.IsDir()) {
      sys::Fd sub(
          ::openat(dir_fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        Error raw = sys::ErrnoError(errno, "open", child_path);
        Error err = c ? Failed(*c, "walk", child_path, raw) : raw;
        if (auto first = fn(child_path, &child, nullptr); !first) {
          if (errors::Is(first.error(), ErrSkipDir)) continue;
          return first;
        }
        s = fn(child_path, &child, &err);
      } else {
        s = WalkFrom(c, sub.get(), child_path, child, fn);
      }
      if (!s && errors::Is(s.error(), ErrSkipDir)) continue;
    } else {
      s = fn(child_path, &child, nullptr);
      if (!s && errors::Is(s.error(), ErrSkipDir)) return {};  // rest of this directory
    }
    if (!s) return s;
  }
  return {};
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
int64_t FileInfo::ModTimeUnixMS() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mod_time.time_since_epoch()).count();
}
bool DirEntry::IsDir() const { return S_ISDIR(type); }

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  return InfoOf(st, BaseName(path));
}

Result<std::string> File::ReadAll() const {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void Confinement::Release() {
  std::shared_ptr<Confinement> self = g_active.load();
  if (self.get() == this) g_active.compare_exchange_strong(self, nullptr);
  DropSnapshots();
  std::lock_guard<std::mutex> lock(mu_);
  (void)root_.Close(home_);
}

std::pair<int64_t, std::vector<std::string>> Confinement::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {refused_, examples_};
}

Error Confinement::Refuse(std::string_view op, const std::string& path, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    if (examples_.size() < 8) examples_.push_back(path + ": " + reason);
  }
  return NotExist(op, path);
}

Result<std::shared_ptr<Confinement>> Confine(const std::string& home, int64_t uid,
                                             const std::string& snapshot_parent) {
  std::string trimmed{sys::TrimSpace(home)};
  if (trimmed.empty() || trimmed.front() != '/') {
    return errors::Errorf("confine session reads: home \"{}\" is not an absolute path", trimmed);
  }
  std::string clean = detail::Clean(trimmed);
  sys::Fd root(::open(clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return errors::Wrap(sys::ErrnoError(errno, "open", clean), "confine session reads to {}",
                        clean);
  }
  auto c = std::make_shared<Confinement>(clean, std::move(root), uid, snapshot_parent);
  std::shared_ptr<Confinement> none;
  if (!g_active.compare_exchange_strong(none, c)) {
    return Error("confine session reads: a confinement is already active");
  }
  return c;
}

bool ConfinementActive() { return g_active.load() != nullptr; }

bool Confined(const std::string& path) {
  auto c = g_active.load();
  return c && detail::Rel(c->home(), path).has_value();
}

Result<File> Open(const std::string& path) {
  if (auto c = Active()) return ConfinedOpen(*c, "open", path);
  return PlainOpen(path);
}

Result<File> OpenOwned(const std::string& path) {
  auto f = Open(path);
  if (!f) return f;
  auto info = f->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return NotExist("open", path);
  return f;
}

Result<File> OpenRegular(const std::string& path) {
  auto f = Open(path);
  if (!f) {
    // A socket cannot be opened at all; name it for what it is. (Confined,
    // the open has already refused and counted it.)
    if (!Active()) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return errors::Wrap(Error(sys::ErrNotRegular), "read {}", path);
      }
    }
    return f;
  }
  auto info = f->Stat();
  if (!info) return info.error();
  if (info->IsDir()) return errors::Errorf("read {}: is a directory", path);
  if (!info->IsRegular()) return errors::Wrap(Error(sys::ErrNotRegular), "read {}", path);
  return f;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = OpenRegular(path);
  if (!f) return f.error();
  return f->ReadAll();
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  auto c = Active();
  auto f = c ? ConfinedOpen(*c, "open", path) : PlainOpen(path);
  if (!f) return f.error();
  auto entries = List(c.get(), f->fd.get(), path);
  if (!entries) return entries.error();
  std::vector<DirEntry> out;
  for (auto& [e, st] : *entries) out.push_back(std::move(e));
  return out;
}

Result<FileInfo> Stat(const std::string& path) {
  auto c = Active();
  if (!c) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
    return InfoOf(st, BaseName(path));
  }
  auto rel = detail::Rel(c->home(), path);
  if (!rel) return c->Refuse("stat", path, std::string(kOutside));
  auto r = Resolve(c->root(), c->home(), *rel, true);
  if (!r) return Failed(*c, "stat", path, r.error());
  if (auto refused = Check(*c, "stat", path, r->st)) return *refused;
  return InfoOf(r->st, BaseName(path));
}

Status WalkDir(const std::string& start, const WalkFunc& fn) {
  auto c = Active();
  Result<File> root = Error("unset");
  if (c) {
    if (!detail::Rel(c->home(), start)) {
      Error err = c->Refuse("lstat", start, std::string(kOutside));
      return fn(start, nullptr, &err);
    }
    root = ConfinedOpen(*c, "walk", start);
  } else {
    root = PlainOpen(start);
  }
  if (!root) {
    Error err = root.error();
    Status s = fn(start, nullptr, &err);
    if (!s && (errors::Is(s.error(), ErrSkipDir) || errors::Is(s.error(), ErrSkipAll))) return {};
    return s;
  }
  struct stat st;
  if (::fstat(root->fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", start);
  DirEntry entry{BaseName(start), st.st_mode & S_IFMT};
  Status s = WalkFrom(c.get(), root->fd.get(), start, entry, fn);
  if (!s && (errors::Is(s.error(), ErrSkipDir) || errors::Is(s.error(), ErrSkipAll))) return {};
  return s;
}

std::string CleanFolder(std::string_view path) {
  const std::string trimmed(sys::TrimSpace(path));
  if (trimmed.empty()) return "";
  std::string abs = trimmed;
  if (abs[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) abs = cwd.string() + "/" + trimmed;
  }
  return detail::Clean(abs);
}

std::vector<FoundFile> NewestFiles(
    const std::string& root, size_t max,
    const std::function<bool(const std::string& path, std::string_view name)>& keep) {
  std::vector<FoundFile> found;
  (void)WalkDir(root, [&](const std::string& path, const DirEntry* e, const Error* err) -> Status {
    if (e == nullptr || err != nullptr) return {};
    if (e->IsDir() || !S_ISREG(e->type) || !keep(path, e->name)) return {};
    auto info = Stat(path);
    if (!info || info->IsDir()) return {};
    found.push_back({path, *info});
    return {};
  });
  if (found.size() > max) {
    // Keep the newest, not the first in name order, so that new sessions are
    // still seen once the folder is full.
    std::stable_sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
      const int64_t ta = a.info.ModTimeUnixMS(), tb = b.info.ModTimeUnixMS();
      if (ta != tb) return ta > tb;
      return a.path < b.path;
    });
    found.resize(max);
  }
  return found;
}

std::string AbsoluteClean(const std::string& path) {
  if (path.empty()) return path;
  std::string abs = path;
  if (abs[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return path;
    abs = cwd.string() + "/" + path;
  }
  return detail::Clean(abs);
}

namespace detail {

std::shared_ptr<Confinement> ActiveConfinement() { return Active(); }

Result<File> ConfinedOpen(Confinement& c, std::string_view op, const std::string& path) {
  return sessionfs::ConfinedOpen(c, op, path);
}

Error Failed(Confinement& c, std::string_view op, const std::string& path, const Error& err) {
  return sessionfs::Failed(c, op, path, err);
}

std::string Clean(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  for (auto& p : Split(path)) {
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(p);
      }
    } else {
      parts.push_back(p);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> Rel(const std::string& home, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string clean = Clean(path);
  if (clean == home) return std::string(".");
  std::string prefix = home;
  if (prefix.back() != '/') prefix += '/';
  if (clean.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return clean.substr(prefix.size());
}

std::string TypeString(uint32_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (S_ISCHR(mode)) out += 'c';
  if (out.empty() && !S_ISREG(mode)) out += '?';
  return out + "---------";
}

}  // namespace detail

// The replaceable entry points declared in sessionfs.h, defined once here
// rather than in every file that includes it.
std::function<void(const std::string&)> SnapshotCopyHook = DefaultSnapshotCopyHook;

}  // namespace wispen::sessionfs
