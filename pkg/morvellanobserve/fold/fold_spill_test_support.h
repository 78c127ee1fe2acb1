// Test support for what sets folds aside in a FoldSpill: finding the
// process's spill files and making one unreadable, as a failing disk would,
// without privileges. Included by tests only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace wispen::morvellanobserve::testsupport {

// The descriptors of the spill files this process holds open, lowest first.
inline std::vector<int> OpenFoldSpillDescriptors() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.find("/wispen-fold-spill-") == std::string::npos) continue;
    out.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Puts a directory behind `fd` in place of its spill file: every read and
// write through it fails from then on. False when that cannot be done.
inline bool BreakFoldSpillDescriptor(int fd) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::dup3(dir, fd, O_CLOEXEC) == fd;
  ::close(dir);
  return ok;
}

}  // namespace wispen::morvellanobserve::testsupport
