#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "internal/gitlink/gitlink.h"
#include "internal/gitlink/gitlink_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"

namespace wispen::gitlink {

namespace path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  if (!IsAbs(base) || !IsAbs(target)) return std::nullopt;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto b = split(base), t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> EvalSymlinks(std::string_view p) {
  char buf[PATH_MAX];
  std::string in(p);
  if (::realpath(in.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace path

namespace detail {

namespace {

std::optional<std::string> Real(const std::string& p, PathCache* cache) {
  if (!cache) return path::EvalSymlinks(p);
  auto it = cache->real.find(p);
  if (it == cache->real.end()) it = cache->real.emplace(p, path::EvalSymlinks(p)).first;
  return it->second;
}

}  // namespace

std::optional<std::string> resolveParent(std::string_view p, PathCache* cache) {
  std::string dir = path::Dir(p);
  std::string tail = path::Base(p);
  if (dir == p) return std::nullopt;
  while (true) {
    if (auto resolved = Real(dir, cache)) return path::Join(*resolved, tail);
    std::string parent = path::Dir(dir);
    if (parent == dir) return std::nullopt;
    tail = path::Base(dir) + "/" + tail;
    dir = parent;
  }
}

std::vector<std::string> parseNameStatusZ(std::string_view out) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i <= out.size()) {
    size_t j = out.find('\0', i);
    if (j == std::string_view::npos) j = out.size();
    fields.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::string> paths;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.emplace_back(p);
  };
  for (size_t k = 0; k < fields.size();) {
    std::string_view status = fields[k];
    if (status.empty()) {
      ++k;
      continue;
    }
    if (status.front() == 'R' || status.front() == 'C') {
      if (k + 2 < fields.size()) {
        add(fields[k + 1]);
        add(fields[k + 2]);
      }
      k += 3;
      continue;
    }
    if (k + 1 < fields.size()) add(fields[k + 1]);
    k += 2;
  }
  return paths;
}

std::vector<std::string> parseCombinedNameStatusZ(std::string_view out) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\0', i);
    if (j == std::string_view::npos) j = out.size();
    fields.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::string> paths;
  for (size_t k = 0; k + 1 < fields.size(); k += 2) {
    if (!fields[k + 1].empty()) paths.emplace_back(fields[k + 1]);
  }
  return paths;
}

}  // namespace detail

errors::Result<Repo> OpenRepo(const context::Context& ctx, std::string_view dir,
                              std::optional<std::vector<std::string>> env,
                              std::vector<std::string> extra_env) {
  const std::string shown = dir.empty() ? "." : std::string(dir);
  Git git{std::string(dir), env, extra_env};
  auto out = git.Run(ctx, std::nullopt,
                     {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"});
  if (!out) {
    if (auto g = AsGitError(out.error())) {
      // Newer git refuses --show-toplevel outside a work tree instead of
      // printing an empty line: that is the bare-repository case too.
      if (g->Message.find("must be run in a work tree") != std::string::npos) {
        return Error::FromErrno(0,
                                fmt::format("{} (no work tree): {}", ErrNotRepository.text, shown),
                                &ErrNotRepository);
      }
      return Error::FromErrno(0, fmt::format("{}: {}", ErrNotRepository.text, shown),
                              &ErrNotRepository);
    }
    return out.error();
  }
  std::vector<std::string> lines;
  size_t i = 0;
  while (true) {
    size_t j = out->find('\n', i);
    lines.push_back(out->substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (lines.size() != 3 || sys::TrimSpace(lines[0]).empty()) {
    return Error::FromErrno(0, fmt::format("{} (no work tree): {}", ErrNotRepository.text, shown),
                            &ErrNotRepository);
  }
  Repo repo;
  repo.Root = path::Clean(lines[0]);
  repo.GitDir = path::Clean(lines[1]);
  std::string common = lines[2];
  if (!path::IsAbs(common)) {
    std::string base = shown;
    if (!path::IsAbs(base)) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(base, ec);
      if (ec) return sys::ErrnoError(ec.value(), "absolute path of", base);
      base = abs.string();
    }
    common = path::Join(base, common);
  }
  repo.CommonDir = path::Clean(common);
  repo.Git = Git{repo.Root, std::move(env), std::move(extra_env)};
  return repo;
}

std::optional<std::string> Repo::RelPath(std::string_view p,
                                         std::string_view working_directory) const {
  return detail::relPath(*this, p, working_directory, nullptr);
}

std::optional<std::string> detail::relPath(const Repo& repo, std::string_view p,
                                           std::string_view working_directory, PathCache* cache) {
  const std::string& Root = repo.Root;
  if (p.empty()) return std::nullopt;
  std::string file(p);
  if (file.starts_with("file:")) {
    file = morvellanobserve::FilePathFromURI(file);
    if (file.empty()) return std::nullopt;
  }
  if (!path::IsAbs(file)) {
    if (working_directory.empty() || !path::IsAbs(working_directory)) return std::nullopt;
    file = path::Join(working_directory, file);
  }
  file = path::Clean(file);
  std::vector<std::string> candidates{file};
  if (auto resolved = detail::resolveParent(file, cache); resolved && *resolved != file) {
    candidates.push_back(*resolved);
  }
  std::vector<std::string> roots{Root};
  if (auto real = detail::Real(Root, cache); real && *real != Root) roots.push_back(*real);
  for (const std::string& root : roots) {
    for (const std::string& cand : candidates) {
      auto rel = path::Rel(root, cand);
      if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || path::IsAbs(*rel)) {
        continue;
      }
      if (*rel == ".git" || rel->starts_with(".git/")) return std::nullopt;
      return rel;
    }
  }
  return std::nullopt;
}

namespace {

std::optional<int64_t> ParseSeconds(std::string_view text) {
  text = sys::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

errors::Result<Commit> ResolveCommit(const context::Context& ctx, const Git& git,
                                     std::string_view revision) {
  std::string rev = revision.empty() ? "HEAD" : std::string(revision);
  // A revision is never read as an option of git's.
  if (rev.starts_with("-")) return errors::Errorf("resolve commit {}: not a revision", rev);
  auto out = git.Run(
      ctx, std::nullopt,
      {"show", "-s", "--no-notes", "--format=%H%x00%P%x00%ct%x00%s", rev + "^{commit}", "--"});
  if (!out) return errors::Wrap(out.error(), "resolve commit {}", rev);
  std::vector<std::string> parts;
  size_t i = 0;
  while (parts.size() < 3) {
    size_t j = out->find('\0', i);
    if (j == std::string::npos) break;
    parts.push_back(out->substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 3) return errors::Errorf("resolve commit {}: unexpected output", rev);
  parts.push_back(out->substr(i));
  auto seconds = ParseSeconds(parts[2]);
  if (!seconds) {
    std::string quoted;
    // Go-style quoting of the field as it came.
    quoted += '"';
    for (unsigned char ch : parts[2]) {
      if (ch == '"' || ch == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(ch);
      } else if (ch == '\n') {
        quoted += "\\n";
      } else if (ch < 0x20 || ch == 0x7f) {
        quoted += fmt::format("\\x{:02x}", ch);
      } else {
        quoted += static_cast<char>(ch);
      }
    }
    quoted += '"';
    return errors::Errorf("resolve commit {}: commit time {}", rev, quoted);
  }
  Commit c;
  c.SHA = std::string(sys::TrimSpace(parts[0]));
  std::string_view parents = parts[1];
  size_t k = 0;
  while (k < parents.size()) {
    while (k < parents.size() && std::isspace(static_cast<unsigned char>(parents[k]))) ++k;
    size_t e = k;
    while (e < parents.size() && !std::isspace(static_cast<unsigned char>(parents[e]))) ++e;
    if (e > k) c.Parents.emplace_back(parents.substr(k, e - k));
    k = e;
  }
  c.CommitTime = Stamp::FromUnix(*seconds);
  c.Subject = parts[3];
  if (!c.Parents.empty()) {
    auto pt = git.Run(ctx, std::nullopt,
                      {"show", "-s", "--no-notes", "--format=%ct", c.Parents.front(), "--"});
    if (pt) {
      if (auto s = ParseSeconds(*pt)) c.ParentTime = Stamp::FromUnix(*s);
    }
  }
  return c;
}

errors::Result<std::vector<std::string>> ChangedFiles(const context::Context& ctx, const Git& git,
                                                      const Commit& commit) {
  const bool merge = commit.Parents.size() > 1;
  std::vector<std::string> args =
      merge ? std::vector<std::string>{"diff-tree", "--no-commit-id", "--name-status", "-r",
                                       "-z",        "--cc",           commit.SHA,      "--"}
            : std::vector<std::string>{"diff-tree", "--no-commit-id", "--name-status", "-r", "-z",
                                       "-M",        "--root",         commit.SHA,      "--"};
  auto out = git.run(ctx, std::nullopt, args);
  if (!out) return errors::Wrap(out.error(), "list files changed by {}", commit.SHA);
  return merge ? detail::parseCombinedNameStatusZ(*out) : detail::parseNameStatusZ(*out);
}

}  // namespace wispen::gitlink
