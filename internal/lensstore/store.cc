#include "internal/lensstore/lensstore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"

namespace wispen::lensstore {

namespace mo = morvellanobserve;

namespace {

// A lens file's bytes, or the size check's error for a file over the limit
// (read no further than one byte past it, so a huge file costs nothing).
struct Loaded {
  std::string bytes;
  mo::LensFileCheck check;
};

Result<Loaded> loadLens(const fs::path& path) {
  auto bytes = sys::ReadRegularFile(path, mo::kMaxLensBytes + 1);
  Loaded out;
  if (!bytes) {
    if (!errors::Is(bytes.error(), sys::ErrTooLarge)) return bytes.error();
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return bytes.error();
    out.check.error =
        errors::Errorf("lens is {} bytes, over the {}-byte limit", size, mo::kMaxLensBytes);
    return out;
  }
  out.bytes = std::move(*bytes);
  out.check = mo::CheckLensFile(out.bytes);
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

fs::path Dir(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "lenses"; }

Result<fs::path> PathFor(const fs::path& dir, std::string_view id) {
  if (!mo::ValidLensID(id)) return errors::Errorf("{:?} is not a lens id", std::string(id));
  return dir / (std::string(id) + std::string(kLensSuffix));
}

namespace detail {

Result<ReadResult> readFile(const fs::path& path, std::string_view id) {
  auto loaded = loadLens(path);
  if (!loaded) return loaded.error();
  if (loaded->check.error) return *loaded->check.error;
  ReadResult out{std::move(loaded->bytes), std::move(*loaded->check.manifest)};
  if (out.manifest.id != id) {
    return errors::Errorf("file is named for {:?} but declares id {:?}", std::string(id),
                          out.manifest.id);
  }
  return out;
}

}  // namespace detail

Result<Listing> List(const fs::path& dir) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return sys::ErrnoError(ec.value(), "open", dir);
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return sys::ErrnoError(ec.value(), "readdir", dir);
    entries.push_back(*it);
  }
  if (ec) return sys::ErrnoError(ec.value(), "readdir", dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec) || !endsWith(name, kLensSuffix)) continue;
    std::string id = name.substr(0, name.size() - kLensSuffix.size());
    fs::path path = dir / name;
    auto read = detail::readFile(path, id);
    if (!read) {
      out.problems.push_back(Problem{path, read.error()});
      continue;
    }
    out.lenses.push_back(Lens{std::move(read->manifest), path});
  }
  std::stable_sort(out.lenses.begin(), out.lenses.end(),
                   [](const Lens& a, const Lens& b) { return a.Manifest.id < b.Manifest.id; });
  return out;
}

Result<ReadResult> Read(const fs::path& dir, std::string_view id) {
  auto path = PathFor(dir, id);
  if (!path) return path.error();
  return detail::readFile(*path, id);
}

Result<Installed> Install(const fs::path& dir, const fs::path& source,
                          const std::set<std::string>& builtin_ids, bool force,
                          const Confirm& confirm) {
  auto loaded = loadLens(source);
  if (!loaded) return loaded.error();
  if (loaded->check.error) {
    return errors::Wrap(*loaded->check.error, "{} is not a valid lens", source.string());
  }
  const LensManifestV1& manifest = *loaded->check.manifest;
  if (builtin_ids.contains(manifest.id)) {
    return errors::Errorf("{:?} is a built-in lens id; give this lens another id", manifest.id);
  }
  auto dest = PathFor(dir, manifest.id);
  if (!dest) return dest.error();

  int64_t replaced = 0;
  auto current = detail::readFile(*dest, manifest.id);
  if (current) {
    replaced = current->manifest.version;
    if (!force && replaced >= manifest.version) {
      return errors::Errorf(
          "lens {:?} version {} is already installed; bump the version or pass --force",
          manifest.id, replaced);
    }
  } else {
    std::error_code ec;
    if (fs::symlink_status(*dest, ec).type() != fs::file_type::not_found && !ec) replaced = -1;
  }

  if (confirm) {
    if (auto st = confirm(manifest); !st) return st.error();
  }
  if (auto st = sys::MkdirAll(dir, 0700); !st) return st.error();

  std::string tmpl = (dir / ".install-XXXXXX.lens.html.tmp").string();
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::string_view(".lens.html.tmp").size()));
  if (fd < 0) return sys::ErrnoError(errno, "create temporary file in", dir);
  fs::path tmp = tmpl;
  auto fail = [&](Error err) -> Result<Installed> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return err;
  };
  sys::Fd file(fd);
  std::string_view rest = loaded->bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      (void)file.Close(tmp);
      return fail(sys::ErrnoError(saved, "write", tmp));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (auto st = file.Close(tmp); !st) return fail(st.error());
  if (::chmod(tmp.c_str(), 0600) != 0) return fail(sys::ErrnoError(errno, "chmod", tmp));
  if (::rename(tmp.c_str(), dest->c_str()) != 0) return fail(sys::ErrnoError(errno, "rename", tmp));
  return Installed{replaced, Lens{manifest, *dest}};
}

Result<fs::path> Remove(const fs::path& dir, std::string_view id) {
  auto path = PathFor(dir, id);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) {
      return errors::Errorf("no installed lens {:?} in {}", std::string(id), dir.string());
    }
    return sys::ErrnoError(errno, "remove", *path);
  }
  return *path;
}

}  // namespace wispen::lensstore
