// Project identity: the repository top of a path, its origin remote and
// branch read straight from git's files, the project id, and the known
// projects of the store.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::learning {

namespace fs = std::filesystem;

namespace {

// Git's files are read as plain regular files of bounded size: a planted
// FIFO or device cannot hang or flood the read.
constexpr uint64_t kMaxGitFile = 1 << 20;

std::string readGitFile(const fs::path& path) {
  auto text = sys::ReadRegularFile(path, kMaxGitFile);
  return text ? *text : std::string();
}

// The lexical clean of a path: "." and ".." resolved, repeated and trailing
// separators dropped.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

bool entryExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> absolutePath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return errors::Errorf("{}: {}", std::string(path), ec.message());
  return cleanPath(abs.string());
}

// The origin URL without the user information of a URL with a scheme.
std::string withoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace

std::string ProjectID(const mo::LearningProjectV1& project) {
  std::string key = firstNonEmpty({project.remote_url, project.path});
  if (key.empty()) key = "unknown";
  // On this platform "/" is the only separator, so only the case is folded.
  return "sha256:" + crypto::Sha256Hex(unicode::ToLower(key));
}

std::string findGitRoot(std::string_view path) {
  fs::path dir = cleanPath(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = dir.parent_path();
  if (dir.empty()) dir = ".";
  for (;;) {
    if (entryExists(dir / ".git")) return dir.string();
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return "";
    dir = parent;
  }
}

std::pair<std::string, std::string> gitDirs(std::string_view top) {
  fs::path entry = fs::path(std::string(top)) / ".git";
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {entry.string(), entry.string()};
  auto text = sys::ReadRegularFile(entry, kMaxGitFile);
  if (!text) return {};
  std::string_view line = sys::TrimSpace(*text);
  if (line.size() < 7 || !line.starts_with("gitdir:")) return {};
  fs::path git_dir(std::string(sys::TrimSpace(line.substr(7))));
  if (git_dir.is_relative()) git_dir = fs::path(std::string(top)) / git_dir;
  std::string git = cleanPath(git_dir.string());
  auto common_text = sys::ReadRegularFile(fs::path(git) / "commondir", kMaxGitFile);
  if (!common_text) return {git, git};
  fs::path common(std::string(sys::TrimSpace(*common_text)));
  if (common.is_relative()) common = fs::path(git) / common;
  return {git, cleanPath(common.string())};
}

std::string readGitHeadBranch(std::string_view top) {
  std::string git = gitDirs(top).first;
  if (git.empty()) return "";
  std::string head(sys::TrimSpace(readGitFile(fs::path(git) / "HEAD")));
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (!head.starts_with(kPrefix)) return "";
  return head.substr(kPrefix.size());
}

std::string readGitConfigValue(std::string_view top, std::string_view section,
                               std::string_view key) {
  std::string common = gitDirs(top).second;
  if (common.empty()) return "";
  std::string text = readGitFile(fs::path(common) / "config");
  bool inside = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = sys::TrimSpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      while (!line.empty() && line.front() == '[') line.remove_prefix(1);
      while (!line.empty() && line.back() == ']') line.remove_suffix(1);
      inside = line == section;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (sys::TrimSpace(line.substr(0, eq)) == key) {
      return std::string(sys::TrimSpace(line.substr(eq + 1)));
    }
  }
  return "";
}

Result<mo::LearningProjectV1> ResolveProject(std::string_view path) {
  std::string start(path);
  if (sys::TrimSpace(path).empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return errors::Errorf("getwd: {}", ec.message());
    start = cwd.string();
  }
  auto abs = absolutePath(start);
  if (!abs) return abs.error();
  std::string top = findGitRoot(*abs);
  if (top.empty()) top = *abs;
  mo::LearningProjectV1 project;
  project.path = cleanPath(top);
  std::string origin = readGitConfigValue(top, "remote \"origin\"", "url");
  project.remote_url = origin;
  project.branch = readGitHeadBranch(top);
  project.id = ProjectID(project);
  project.remote_url = withoutUserInfo(origin);
  return project;
}

Result<mo::LearningProjectV1> ProjectForTrace(std::string_view path,
                                              const mo::TraceSummaryV1& trace) {
  std::string chosen(path);
  if (sys::TrimSpace(path).empty() && trace.repository) {
    chosen = std::string(sys::TrimSpace(trace.repository->path));
  }
  return ResolveProject(chosen);
}

bool pathWithin(std::string_view path, std::string_view base) {
  std::string p = cleanPath(path);
  std::string b = cleanPath(base);
  std::string lp = unicode::ToLower(p);
  std::string lb = unicode::ToLower(b);
  if (lp == lb) return true;
  if (!lb.ends_with('/')) lb += '/';
  return lp.starts_with(lb);
}

Result<std::vector<mo::LearningProjectV1>> Store::KnownProjects() const {
  if (db_path_.empty()) db_path_ = "memory.db";
  auto handle = detail::readDB(db_path_);
  if (!handle) return handle.error();
  std::vector<mo::LearningProjectV1> out;
  if (!*handle) return out;
  auto st = (*handle)->Query(
      "\n\t\tSELECT project_id, json_extract(evaluation_json, '$.project.path') FROM "
      "evaluations\n\t\tUNION\n\t\tSELECT project_id, json_extract(candidate_json, "
      "'$.project.path') FROM candidates\n\t\tUNION\n\t\tSELECT project_id, "
      "json_extract(memory_json, '$.project.path') FROM memories",
      {}, [&](const sqlite::Statement& row) -> errors::Status {
        std::string id = row.Text(0);
        if (sys::TrimSpace(id).empty()) return {};
        mo::LearningProjectV1 p;
        p.id = id;
        p.path = std::string(sys::TrimSpace(row.Text(1)));
        out.push_back(std::move(p));
        return {};
      });
  if (!st) return st.error();
  return out;
}

Result<std::string> Store::ProjectIDForPath(std::string_view path) const {
  std::string_view trimmed = sys::TrimSpace(path);
  if (trimmed.empty()) return std::string();
  auto abs = absolutePath(trimmed);
  if (!abs) return abs.error();
  auto known = KnownProjects();
  if (!known) return known.error();
  const mo::LearningProjectV1* best = nullptr;
  for (const mo::LearningProjectV1& p : *known) {
    if (p.path.empty() || !pathWithin(*abs, p.path)) continue;
    if (best == nullptr || p.path.size() > best->path.size()) best = &p;
  }
  if (best != nullptr) return best->id;
  mo::LearningProjectV1 only;
  only.path = *abs;
  return ProjectID(only);
}

Result<ListQuery> Store::scopeQuery(ListQuery query) const {
  if (sys::TrimSpace(query.ProjectID).empty() && !sys::TrimSpace(query.ProjectPath).empty()) {
    auto id = ProjectIDForPath(query.ProjectPath);
    if (!id) return id.error();
    query.ProjectID = *id;
  }
  query.ProjectPath.clear();
  return query;
}

}  // namespace wispen::learning
