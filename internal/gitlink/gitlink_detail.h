// Helpers of the commit-linking folder that its tests reach directly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::gitlink {
struct Repo;
}

namespace wispen::gitlink::detail {

// Symbolic-link resolutions remembered over one read of the runtime log, so
// that thousands of reported paths in the same folders cost one lookup each.
struct PathCache {
  std::map<std::string, std::optional<std::string>> real;
};

// Paths of "diff-tree --name-status -z" output: a rename or copy gives its
// old and new path; order of first appearance, no repeats, no empty paths.
std::vector<std::string> parseNameStatusZ(std::string_view out);
// Paths of "diff-tree --cc --name-status -z" output, read as (status, path)
// pairs; every non-empty path in order, repeats kept.
std::vector<std::string> parseCombinedNameStatusZ(std::string_view out);
// The path with symbolic links resolved in its deepest existing parent
// directory and the rest appended; nothing when no parent resolves.
std::optional<std::string> resolveParent(std::string_view p, PathCache* cache = nullptr);
// Repo::RelPath with resolutions taken from and kept in `cache` (may be null).
std::optional<std::string> relPath(const Repo& repo, std::string_view p,
                                   std::string_view working_directory, PathCache* cache);

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace wispen::gitlink::detail
