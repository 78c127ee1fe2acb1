// Agent Skills in the well-known skill roots, with a risk-index key for
// skills installed from a GitHub source through the shared skills folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/capture/system_context.h"

namespace wispen::endpoint::inventory::detail {
namespace {

using skillRoot = harness::SkillRoot;

// The shared skills folder and its lock file, read at most once per scan.
struct skillSources {
  std::string dir;
  std::string lock;
  bool loaded = false;
  std::map<std::string, std::string> repos;
};

std::string Resolved(const std::string& path, bool* ok) {
  std::error_code ec;
  auto r = std::filesystem::canonical(path, ec);
  *ok = !ec;
  return ec ? path : r.string();
}

skillSources newSkillSources(const std::string& home) {
  skillSources s;
  const std::string dir = joinPath({home, ".agents/skills"});
  bool ok = false;
  s.dir = Resolved(dir, &ok);
  s.lock = joinPath({home, ".agents/.skill-lock.json"});
  return s;
}

bool githubSource(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view owner = s.substr(0, slash), repo = s.substr(slash + 1);
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (owner.empty() || owner.size() > 39 || !alnum(owner[0])) return false;
  for (char c : owner) {
    if (!alnum(c) && c != '-') return false;
  }
  if (repo.empty() || repo.size() > 100) return false;
  for (char c : repo) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::map<std::string, std::string>> readSkillLock(const std::string& path) {
  auto bytes = readFilePath(path);
  if (!bytes) return std::nullopt;
  auto doc = json::Parse(*bytes);
  if (!doc) return std::nullopt;
  std::map<std::string, std::string> repos;
  const json::Value* skills = doc->Find("skills");
  if (!skills || !skills->is_object()) return repos;
  for (const json::Member& m : skills->members()) {
    const json::Value* source = m.value.Find("source");
    const json::Value* type = m.value.Find("sourceType");
    if (!source || !source->is_string() || !type || !type->is_string()) continue;
    if (type->text() != "github") continue;
    const std::string& src = source->text();
    if (!githubSource(src) || src.find("..") != std::string::npos) continue;
    repos[m.key] = src;
  }
  return repos;
}

std::string intelKey(skillSources& sources, const std::string& folder) {
  bool ok = false;
  const std::string resolved = Resolved(folder, &ok);
  if (!ok) return "";
  const std::filesystem::path p(resolved);
  if (p.parent_path().string() != sources.dir) return "";
  if (!sources.loaded) {
    sources.loaded = true;
    if (auto repos = readSkillLock(sources.lock)) sources.repos = std::move(*repos);
  }
  const std::string name = p.filename().string();
  auto it = sources.repos.find(name);
  if (it == sources.repos.end() || it->second.empty()) return "";
  return "skill:" + it->second + "#" + name;
}

std::vector<skillRoot> skillRoots(const std::string& h, const std::string& w) {
  std::vector<skillRoot> roots;
  for (runtimes::catalog::Runtime r : InventoryOrder()) {
    if (auto parts = PartsOf(r); parts.skill_roots != nullptr) parts.skill_roots(roots, h, w);
  }
  roots.push_back({"agent_skills", joinPath({h, ".agents/skills"}), "user"});
  roots.push_back({"agent_skills", joinPath({w, ".agents/skills"}), "project"});
  std::vector<skillRoot> out;
  std::set<std::string> seen;
  for (skillRoot& r : roots) {
    std::string key = r.runtime;
    key += '\0';
    key += r.path;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(r));
  }
  return out;
}

Skill inspectSkillManifest(const skillRoot& root, const std::string& mode,
                           const std::string& name, const std::string& manifest, bool include,
                           int64_t limit) {
  Skill s;
  s.Runtime = root.runtime;
  s.SkillName = name;
  s.SkillNameHash = morvellanobserve::SkillNameHash(name);
  s.RootPath = root.path;
  s.RootPathHash = hashString(root.path);
  s.SourceScope = root.scope;
  s.ManifestPath = manifest;
  s.ManifestPathHash = hashString(manifest);
  s.Redaction = mode;
  s.ParserStatus = "not_found";
  auto info = statPath(manifest);
  if (!info) {
    s.Reason = errReason(info.error());
    if (!isNotExist(info.error())) s.ParserStatus = "unreadable";
    return s;
  }
  s.Exists = true;
  s.ModifiedAt = formatTime(info->mod_time);
  if (info->IsDir()) {
    s.ParserStatus = "unsupported";
    s.Reason = "manifest path is a directory";
    return s;
  }
  auto bytes = readFilePath(manifest);
  if (!bytes) {
    s.ParserStatus = "unreadable";
    s.Reason = errReason(bytes.error());
    return s;
  }
  s.Readable = true;
  s.FileSHA256 = hashBytes(*bytes);
  if (include) s.Content = captureContent(*bytes, limit);
  s.ParserStatus = "ok";
  return s;
}

std::vector<Skill> inspectSkillRoot(const skillRoot& root, const std::string& mode,
                                    skillSources& sources, bool include, int64_t limit) {
  Skill rec;
  rec.Runtime = root.runtime;
  rec.RootPath = root.path;
  rec.RootPathHash = hashString(root.path);
  rec.SourceScope = root.scope;
  rec.Redaction = mode;
  rec.ParserStatus = "not_found";
  auto info = statPath(root.path);
  if (!info) {
    rec.Reason = errReason(info.error());
    if (!isNotExist(info.error())) rec.ParserStatus = "unreadable";
    return {rec};
  }
  rec.Exists = true;
  if (!info->IsDir()) {
    rec.ParserStatus = "unsupported";
    rec.Reason = "path is not a directory";
    return {rec};
  }
  auto entries = readDirPath(root.path);
  if (!entries) {
    rec.ParserStatus = "unreadable";
    rec.Reason = errReason(entries.error());
    return {rec};
  }
  std::vector<Skill> skills;
  for (const sessionfs::DirEntry& e : *entries) {
    if (skills.size() >= kMaxSkillsPerRoot) break;
    const uint32_t type = e.type & S_IFMT;
    if (type != S_IFDIR && type != S_IFLNK) continue;
    const std::string folder = joinPath({root.path, e.name});
    const std::string manifest = joinPath({folder, "SKILL.md"});
    auto st = statPath(manifest);
    if (!st && isNotExist(st.error())) continue;
    Skill s = inspectSkillManifest(root, mode, e.name, manifest, include, limit);
    if (s.Exists) s.IntelKey = intelKey(sources, folder);
    skills.push_back(std::move(s));
  }
  return skills;
}

std::vector<Skill> dedupeSkills(std::vector<Skill> skills) {
  std::vector<Skill> out;
  std::set<std::string> seen;
  for (Skill& s : skills) {
    std::string key = s.Runtime + '\0' + s.SourceScope + '\0' + s.RootPathHash + '\0' +
                      s.SkillNameHash + '\0' + s.ManifestPathHash;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    return std::tie(a.Runtime, a.SourceScope, a.RootPathHash, a.SkillNameHash) <
           std::tie(b.Runtime, b.SourceScope, b.RootPathHash, b.SkillNameHash);
  });
  return out;
}

}  // namespace

std::vector<Skill> scanSkills(const std::string& home, const std::string& working_dir,
                              const std::string& mode, const std::vector<std::string>& runtimes,
                              bool include, int64_t max_bytes) {
  std::vector<skillRoot> roots = skillRoots(home, working_dir);
  if (working_dir.empty()) {
    std::erase_if(roots, [](const skillRoot& r) { return r.scope == "project"; });
  }
  skillSources sources = newSkillSources(home);
  if (auto set = runtimeSet(runtimes)) {
    std::erase_if(roots, [&](const skillRoot& r) { return !set->contains(r.runtime); });
  }
  const int64_t limit = max_bytes > 0 ? max_bytes : kDefaultContentBytes;
  std::vector<Skill> all;
  for (const skillRoot& r : roots) {
    for (Skill& s : inspectSkillRoot(r, mode, sources, include, limit)) all.push_back(std::move(s));
  }
  return dedupeSkills(std::move(all));
}

}  // namespace wispen::endpoint::inventory::detail
