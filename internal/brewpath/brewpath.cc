#include "internal/brewpath/brewpath.h"

#include <filesystem>
#include <system_error>

namespace wispen::brewpath {

std::string StableWith(std::string_view path, char separator) {
  std::string needle;
  needle += separator;
  needle += "Cellar";
  needle += separator;
  // A match at position 0 would leave no prefix to hold a "bin" folder.
  size_t at = path.find(needle, 1);
  if (at == std::string_view::npos) return std::string(path);
  size_t last = path.find_last_of(separator);
  std::string_view base = path.substr(last + 1);
  if (base.empty()) return std::string(path);
  std::string candidate(path.substr(0, at));
  candidate += separator;
  candidate += "bin";
  candidate += separator;
  candidate += base;
  std::error_code ec;
  if (std::filesystem::exists(candidate, ec)) return candidate;
  return std::string(path);
}

std::string Stable(std::string_view path) { return StableWith(path, '/'); }

}  // namespace wispen::brewpath
