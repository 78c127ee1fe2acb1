#include "internal/endpoint/dashboard/server/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "internal/endpoint/dashboard/logread/logread.h"

namespace wispen::endpoint::dashboard::server {

std::string FilesFingerprint(const std::vector<fs::path>& files) {
  std::string out;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const fs::path& f : files) {
    struct stat st {};
    // The link itself when the path is one: the readers refuse to follow it.
    if (::lstat(f.c_str(), &st) != 0) {
      out += fmt::format("{}:-;", f.string());
      continue;
    }
    // File times advance in ticks of the kernel's clock: a file changed
    // within the last second could change again, keeping its size, without
    // a new time. Such files give no fingerprint.
    if (st.st_mtim.tv_sec >= now.tv_sec - 1) return "";
    out += fmt::format("{}:{}:{}:{}:{}.{}:{};", f.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_mode);
  }
  return out;
}

std::string LogFingerprint(const fs::path& log_path, const std::vector<fs::path>& extra) {
  std::vector<fs::path> files;
  for (const auto& s : logread::EventSources(log_path)) files.push_back(s.path);
  files.insert(files.end(), extra.begin(), extra.end());
  return FilesFingerprint(files);
}

}  // namespace wispen::endpoint::dashboard::server
