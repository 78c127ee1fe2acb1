#include "internal/hookhandler/git/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "lib/sys/sys.h"

namespace wispen::hookhandler::git {

namespace {

namespace fs = std::filesystem;

constexpr size_t kHeadMax = 4096;

// At most `max` bytes of a regular file; "" on any error.
std::string ReadHead(const fs::path& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(max);
    ssize_t n = ::read(fd, out.data(), max);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

// The first line that is not blank, trimmed.
std::string_view FirstLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = sys::TrimSpace(text.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

}  // namespace

std::string CurrentBranch(std::string_view folder) {
  std::string start = folder.empty() ? std::string(".") : std::string(folder);
  char resolved[PATH_MAX];
  if (::realpath(start.c_str(), resolved) == nullptr) return "";
  fs::path dir = resolved;
  fs::path head;
  for (;;) {
    const fs::path dot_git = dir / ".git";
    struct stat st;
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        head = dot_git / "HEAD";
        break;
      }
      std::string_view line;
      std::string pointer = ReadHead(dot_git, kHeadMax);
      line = FirstLine(pointer);
      if (line.substr(0, 7) != "gitdir:") return "";
      fs::path git_dir{std::string(sys::TrimSpace(line.substr(7)))};
      if (git_dir.empty()) return "";
      if (git_dir.is_relative()) git_dir = dir / git_dir;
      struct stat gst;
      if (::stat(git_dir.c_str(), &gst) != 0) return "";
      head = git_dir / "HEAD";
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return "";
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return "";
    dir = parent;
  }
  const std::string head_text = ReadHead(head, kHeadMax);
  std::string_view l = FirstLine(head_text);
  if (l.substr(0, 4) != "ref:") return "";
  std::string_view ref = sys::TrimSpace(l.substr(4));
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.substr(0, kHeads.size()) != kHeads) return "";
  std::string_view name = ref.substr(kHeads.size());
  if (!ValidName(name)) return "";
  return std::string(name);
}

}  // namespace wispen::hookhandler::git
