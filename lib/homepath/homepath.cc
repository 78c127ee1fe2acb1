#include "lib/homepath/homepath.h"

#include <vector>

#include "lib/sys/sys.h"

namespace wispen::homepath {

namespace {

// Joins and cleans slash paths the way a path join does: repeated slashes
// collapsed, "." dropped, ".." removing the element before it (never above
// the root of an absolute path).
std::string JoinClean(std::string_view home, std::string_view rest) {
  std::string joined = std::string(home) + "/" + std::string(rest);
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

Result<std::string> ExpandTilde(std::string_view path, std::string_view home) {
  bool tilde = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!tilde) return std::string(path);
  if (sys::TrimSpace(home).empty()) {
    return errors::Errorf("home directory is required to resolve {:?}", path);
  }
  if (path == "~") return std::string(home);
  std::string rest(path.substr(2));
  // Both separators name a directory boundary after "~"; this system's
  // separator is "/".
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return JoinClean(home, rest);
}

}  // namespace wispen::homepath
