// Installing, refreshing and removing the embedded Agent Skills.
#include "internal/agentskills/agentskills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/agentskills/agentskills_detail.h"
#include "internal/agentskills/row/skills_row.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::agentskills {

namespace fs = std::filesystem;

namespace detail {

namespace {

// "<skill>/" prefix of the embedded paths.
std::string Prefix(std::string_view skill) { return std::string(skill) + "/"; }

}  // namespace

std::vector<std::string> files(std::string_view skill) {
  std::vector<std::string> out;
  std::string prefix = Prefix(skill);
  for (const auto& f : EmbeddedFiles()) {
    if (f.path.starts_with(prefix)) out.emplace_back(f.path.substr(prefix.size()));
  }
  return out;
}

std::optional<std::string_view> embedded(std::string_view skill, std::string_view rel) {
  std::string want = Prefix(skill) + std::string(rel);
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == want) return f.bytes;
  }
  return std::nullopt;
}

MarkerRead readMarker(const std::string& marker_path) {
  MarkerRead r;
  struct stat first;
  if (::lstat(marker_path.c_str(), &first) != 0) {
    int e = errno;
    if (e == ENOENT) {
      r.missing = true;
    } else {
      r.err = sys::ErrnoError(e, "lstat", marker_path);
    }
    return r;
  }
  if (!S_ISREG(first.st_mode) || first.st_size > static_cast<off_t>(kMarker.size())) return r;
  int fd = ::open(marker_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.err = sys::ErrnoError(errno, "open", marker_path);
    return r;
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    r.err = sys::ErrnoError(errno, "fstat", marker_path);
    ::close(fd);
    return r;
  }
  if (opened.st_dev != first.st_dev || opened.st_ino != first.st_ino || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return r;
  }
  char buf[32];
  size_t total = 0;
  const size_t limit = kMarker.size() + 1;
  while (total < limit) {
    ssize_t n = ::read(fd, buf + total, limit - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = sys::ErrnoError(errno, "read", marker_path);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  r.content.assign(buf, total);
  return r;
}

Inspection inspect(const std::string& path) {
  Inspection r;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) r.err = sys::ErrnoError(e, "lstat", path);
    return r;
  }
  r.exists = true;
  if (!S_ISDIR(st.st_mode)) return r;
  MarkerRead m = readMarker((fs::path(path) / kMarkerName).string());
  if (m.err) {
    r.err = m.err;
    return r;
  }
  r.managed = m.content.size() == kMarker.size() && m.content == kMarker;
  return r;
}

bool current(const std::string& path, std::string_view skill) {
  std::vector<std::string> want = files(skill);
  std::error_code ec;
  size_t count = 0;
  fs::recursive_directory_iterator it(path, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    auto st = it->symlink_status(ec);
    if (ec) return false;
    if (st.type() != fs::file_type::directory) ++count;
  }
  if (ec) return false;
  if (count != want.size() + 1) return false;
  for (const auto& rel : want) {
    fs::path p = fs::path(path) / fs::path(rel).make_preferred();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto bytes = sys::ReadFile(p);
    if (!bytes) return false;
    auto e = embedded(skill, rel);
    if (!e || *bytes != *e) return false;
  }
  return true;
}

Status write(const std::string& path, std::string_view skill) {
  fs::path target(path);
  fs::path root = target.parent_path();
  if (auto st = sys::MkdirAll(root, 0755); !st) return st;
  std::string tmpl = (root / ("." + std::string(skill) + ".wispen-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", tmpl);
  const fs::path tmp(tmpl);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};
  if (::chmod(tmp.c_str(), 0755) != 0) return sys::ErrnoError(errno, "chmod", tmp);
  for (const auto& rel : files(skill)) {
    fs::path dest = tmp / fs::path(rel).make_preferred();
    if (auto st = sys::MkdirAll(dest.parent_path(), 0755); !st) return st;
    auto bytes = embedded(skill, rel);
    if (auto st = sys::WriteFile(dest, bytes ? *bytes : std::string_view(), 0644); !st) return st;
  }
  if (auto st = sys::WriteFile(tmp / kMarkerName, kMarker, 0644); !st) return st;
  const fs::path old(tmpl + ".old");
  bool moved_old = false;
  struct stat existing;
  if (::lstat(target.c_str(), &existing) == 0) {
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return errors::Wrap(sys::ErrnoError(errno, "rename", target), "could not replace {}",
                          target.string());
    }
    moved_old = true;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = sys::ErrnoError(errno, "rename", tmp);
    if (moved_old) (void)::rename(old.c_str(), target.c_str());
    return err;
  }
  if (moved_old) {
    std::error_code ec;
    fs::remove_all(old, ec);
  }
  return {};
}

}  // namespace detail

std::vector<std::string> Names() {
  std::set<std::string> names;
  for (const auto& f : detail::EmbeddedFiles()) {
    auto slash = f.path.find('/');
    if (slash != std::string_view::npos) names.emplace(f.path.substr(0, slash));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> Roots(const std::string& home) {
  std::vector<std::string> roots{(fs::path(home) / ".agents" / "skills").string()};
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const SkillsRow* row = SkillsRowOf(static_cast<runtimes::catalog::Runtime>(i));
    if (row == nullptr) continue;
    std::string config = row->config_dir(home);
    if (config.empty()) continue;
    struct stat st;
    if (::stat(config.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      roots.push_back((fs::path(config) / "skills").string());
    }
  }
  return roots;
}

std::vector<Result> apply(const std::vector<std::string>& roots, bool only_existing) {
  std::vector<Result> out;
  const std::vector<std::string> names = Names();
  for (const auto& root : roots) {
    for (const auto& name : names) {
      std::string path = (fs::path(root) / name).string();
      Result r{name, root, path, "", std::nullopt};
      detail::Inspection in = detail::inspect(path);
      if (in.err) {
        r.Action = "skip";
        r.Err = in.err;
      } else if (in.exists && !in.managed) {
        r.Action = "skip";
      } else if (!in.exists && only_existing) {
        continue;
      } else if (in.managed && detail::current(path, name)) {
        r.Action = "present";
      } else {
        r.Action = in.exists ? "update" : "add";
        if (auto st = detail::write(path, name); !st) r.Err = st.error();
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Result> Uninstall(const std::vector<std::string>& roots) {
  std::vector<Result> out;
  const std::vector<std::string> names = Names();
  for (const auto& root : roots) {
    for (const auto& name : names) {
      std::string path = (fs::path(root) / name).string();
      detail::Inspection in = detail::inspect(path);
      if (in.err) {
        out.push_back(Result{name, root, path, "", in.err});
        continue;
      }
      if (!in.managed) continue;
      Result r{name, root, path, "remove", std::nullopt};
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) r.Err = sys::ErrnoError(ec.value(), "remove", path);
      out.push_back(std::move(r));
    }
  }
  return out;
}

bool Managed(const std::string& dir) {
  detail::Inspection in = detail::inspect(dir);
  return in.managed && !in.err;
}

}  // namespace wispen::agentskills
