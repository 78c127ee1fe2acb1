// The path pieces and the failure joining of the log switching.
#include <filesystem>

#include "internal/endpoint/logswitch/logswitch_detail.h"

namespace wispen::endpoint::logswitch::detail {

namespace fs = std::filesystem;

std::string DirOf(const std::string& path) {
  fs::path p(path);
  std::string d = p.parent_path().string();
  return d.empty() ? "." : d;
}

std::string BaseOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string Join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

Error JoinAll(std::vector<Error> failures) {
  if (failures.size() == 1) return std::move(failures.front());
  return errors::Join(std::move(failures));
}

}  // namespace wispen::endpoint::logswitch::detail
