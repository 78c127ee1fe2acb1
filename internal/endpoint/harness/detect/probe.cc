// Executable lookup and the bounded version probe.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

// The absolute PATH entries in order, each folder once: the working folder
// (an empty entry) and relative ones are never searched, and a folder listed
// again cannot answer other than where it first stands.
std::vector<std::string> FoldersOf(const std::string& path) {
  std::vector<std::string> folders;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && dir[0] == '/') {
      if (dir.back() != '/') dir += '/';
      // Trailing slashes do not make another folder.
      const auto same = [&](const std::string& kept) {
        size_t a = kept.size(), b = dir.size();
        while (a > 1 && kept[a - 2] == '/') --a;
        while (b > 1 && dir[b - 2] == '/') --b;
        return a == b && kept.compare(0, a, dir, 0, b) == 0;
      };
      if (std::none_of(folders.begin(), folders.end(), same)) folders.push_back(std::move(dir));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folders;
}

// FoldersOf the current PATH, worked out again only when PATH changes:
// discovery asks for some forty names in a row. Shared, not per thread.
std::shared_ptr<const std::vector<std::string>> SearchFolders() {
  static std::mutex mu;
  static std::string cached_path;
  static std::shared_ptr<const std::vector<std::string>> cached;
  std::string path = sys::GetenvOr("PATH");
  std::lock_guard<std::mutex> lock(mu);
  if (cached == nullptr || path != cached_path) {
    cached = std::make_shared<const std::vector<std::string>>(FoldersOf(path));
    cached_path = std::move(path);
  }
  return cached;
}

uint64_t NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// How a lookup searches one PATH folder within a PathListingScope.
struct FolderListing {
  enum class Kind {
    kUnread,
    kNothing,     // no name can be found there: missing, not a folder, or
                  // the same directory as an earlier entry
    kListed,      // `hashes` holds a hash of every name in it, sorted; a
                  // listed name is checked relative to `fd`
    kOpen,        // every name is checked relative to `fd`
    kUnfiltered,  // could not be opened: every name is checked by full path
  };
  Kind kind = Kind::kUnread;
  int fd = -1;  // an O_PATH handle on the folder
  std::vector<uint64_t> hashes;
};

// Reading a folder's names costs about as much per entry as a failed lookup
// costs per name, so only folders of one block are read; a larger one is
// searched name by name relative to its handle.
constexpr off_t kListedFolderBytes = 4096;

// The folders of one PATH, opened as lookups reach them.
struct PathListing {
  std::shared_ptr<const std::vector<std::string>> folders;
  std::vector<FolderListing> listings;
  std::vector<std::pair<dev_t, ino_t>> opened;  // the directories opened so far

  PathListing() = default;
  PathListing(const PathListing&) = delete;
  PathListing& operator=(const PathListing&) = delete;
  ~PathListing() { Reset(nullptr); }

  void Reset(std::shared_ptr<const std::vector<std::string>> next) {
    for (FolderListing& f : listings) {
      if (f.fd >= 0) ::close(f.fd);
    }
    listings.assign(next != nullptr ? next->size() : 0, FolderListing{});
    opened.clear();
    folders = std::move(next);
  }
};

thread_local PathListing* active_listing = nullptr;

void ReadNames(FolderListing& f) {
  const int fd = ::openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;  // searchable but not readable: stays kOpen
  // getdents64 straight into a buffer: readdir's stream would cost three
  // more system calls per folder.
  alignas(struct dirent64) char buffer[16 * 1024];
  std::vector<uint64_t> hashes;
  bool complete = false;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      hashes.push_back(NameHash(e->d_name));
      at += e->d_reclen;
    }
  }
  ::close(fd);
  if (!complete) return;
  std::sort(hashes.begin(), hashes.end());
  f.hashes = std::move(hashes);
  f.kind = FolderListing::Kind::kListed;
}

void OpenFolder(PathListing& l, size_t i) {
  FolderListing& f = l.listings[i];
  f.fd = ::open((*l.folders)[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f.fd < 0) {
    // For these, "folder/name" fails the same way whatever the name; after
    // another error each name is tried by its full path.
    const bool nothing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    f.kind = nothing ? FolderListing::Kind::kNothing : FolderListing::Kind::kUnfiltered;
    return;
  }
  f.kind = FolderListing::Kind::kOpen;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  // A name in this directory was found already under the earlier entry,
  // which comes first. Folders are opened in PATH order, so every earlier
  // one is in `opened`.
  if (std::find(l.opened.begin(), l.opened.end(), id) != l.opened.end()) {
    ::close(f.fd);
    f.fd = -1;
    f.kind = FolderListing::Kind::kNothing;
    return;
  }
  l.opened.push_back(id);
  if (st.st_size <= kListedFolderBytes) ReadNames(f);
}

// Whether `name` is a regular, executable file in folder i, as
// sys::IsExecutableFile would say of its full path.
bool FoundIn(PathListing& l, size_t i, std::string_view name, uint64_t hash,
             std::string& candidate) {
  FolderListing& f = l.listings[i];
  if (f.kind == FolderListing::Kind::kUnread) OpenFolder(l, i);
  switch (f.kind) {
    case FolderListing::Kind::kNothing:
      return false;
    case FolderListing::Kind::kListed:
      // A hash that matches by chance only costs the check below.
      if (!std::binary_search(f.hashes.begin(), f.hashes.end(), hash)) return false;
      [[fallthrough]];
    case FolderListing::Kind::kOpen: {
      const std::string file(name);
      struct stat st {};
      return ::fstatat(f.fd, file.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
             ::faccessat(f.fd, file.c_str(), X_OK, 0) == 0;
    }
    case FolderListing::Kind::kUnread:
    case FolderListing::Kind::kUnfiltered:
      break;
  }
  candidate.assign((*l.folders)[i]);
  candidate.append(name);
  return sys::IsExecutableFile(candidate);
}

}  // namespace

PathListingScope::PathListingScope() {
  if (active_listing != nullptr) return;
  active_listing = new PathListing();
  owner_ = true;
}

PathListingScope::~PathListingScope() {
  if (!owner_) return;
  delete active_listing;
  active_listing = nullptr;
}

std::string DefaultLookPath(std::string_view name) {
  // A name with a slash is never looked up: it is a path, not a program.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  std::string candidate;
  const std::shared_ptr<const std::vector<std::string>> folders = SearchFolders();
  PathListing* listing = active_listing;
  if (listing != nullptr) {
    // First lookup of the scope, or PATH changed within it.
    if (listing->folders != folders) listing->Reset(folders);
    const uint64_t hash = NameHash(name);
    for (size_t i = 0; i < folders->size(); ++i) {
      if (FoundIn(*listing, i, name, hash, candidate)) return (*folders)[i] + std::string(name);
    }
    return "";
  }
  for (const std::string& dir : *folders) {
    candidate.assign(dir);
    candidate.append(name);
    if (sys::IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string DefaultCommandVersion(const std::string& path) {
  sys::RunOptions options;
  options.argv = {path, "--version"};
  options.stderr_to = sys::RunOptions::Stderr::kMerge;
  options.deadline = versionProbeTimeout;
  // Output still held open by something the program started is waited for
  // up to the limit again, then the version is "unknown".
  options.grace = versionProbeTimeout;
  options.max_output = 1 << 20;
  options.own_group = true;
  sys::RunResult run = sys::RunProgram(options);
  if (!run.Succeeded() || !run.output_complete) return "unknown";
  return std::string(sys::TrimSpace(run.output));
}

void detectExecutable(Harness& h, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    std::string found = lookPath(name);
    if (found.empty()) continue;
    h.Detected = true;
    h.ExecutablePath = found;
    h.Version = commandVersion(found);
    return;
  }
}

Harness StartProbed(runtimes::catalog::Runtime r) {
  Harness h = Start(r);
  detectExecutable(h, runtimes::catalog::Executables(r));
  return h;
}

}  // namespace wispen::endpoint::harness
