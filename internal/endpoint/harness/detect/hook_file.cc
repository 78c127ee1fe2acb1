// Locating, reading and reporting one hook settings file.
#include "internal/endpoint/harness/detect/hook_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

namespace {

// The folder part of a relative file name ("a/b/c.json" gives "a/b").
std::string_view folderOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

}  // namespace

bool LocateProjectOrUser(Harness& h, std::string_view project, std::string_view user) {
  const std::string home = homeDir();
  const std::string project_file = WorkingPath(project);
  const bool project_level = fileExists(project_file);
  h.ConfigPath = project_level ? project_file : detail::Join(home, user);
  if (!h.Detected) {
    h.Detected =
        dirExists(detail::Join(home, folderOf(user))) || dirExists(WorkingPath(folderOf(project)));
  }
  return project_level;
}

ReadOrStatus ReadConfigFile(const Harness& h, std::string_view not_found) {
  if (!fileExists(h.ConfigPath)) {
    return {{}, StatusMessage{std::string(kMissing), std::string(not_found)}};
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  if (!bytes) return {{}, StatusMessage{std::string(kMissing), bytes.error().Message()}};
  return {std::move(*bytes), std::nullopt};
}

Harness DiscoverInstallerStatus(runtimes::catalog::Runtime runtime, const InstallerStatus& status,
                                int levels_up) {
  Harness h = Start(runtime);
  detectExecutable(h, runtimes::catalog::Executables(runtime));
  h.ConfigPath = status.settings_path;
  if (!h.Detected) h.Detected = !h.ConfigPath.empty() && dirExists(Up(h.ConfigPath, levels_up));
  Set(h, status.installed ? kEnabled : kMissing, status.message);
  return h;
}

}  // namespace wispen::endpoint::harness
