// Memory skills: the approved memory of a candidate written into a project
// as .agents/skills/<slug>/SKILL.md, and the memory skills a project holds
// checked against the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/learning/evaluate.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/learning/skill_file.h"

namespace wispen::learning {

namespace fs = std::filesystem;

namespace {

// A skill file larger than this is not one we wrote.
constexpr uint64_t kMaxSkillFileBytes = 4u << 20;

Error linkRefused(const fs::path& path) {
  return errors::Errorf("refusing to write a skill through a symbolic link: {}", path.string());
}

std::string withoutCR(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

// The descriptor of folder `name` inside `dir`, made with mode 0755 when
// missing; a symbolic link in its place is refused, never followed.
Result<sys::Fd> openOrMakeDir(const sys::Fd& dir, const char* name, const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st{};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return linkRefused(path);
      if (!S_ISDIR(st.st_mode)) return sys::ErrnoError(ENOTDIR, "mkdir", path);
      sys::Fd fd(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        if (errno == ELOOP) return linkRefused(path);
        return sys::ErrnoError(errno, "open", path);
      }
      return fd;
    }
    if (errno != ENOENT) return sys::ErrnoError(errno, "stat", path);
    // Another writer may make it between the two calls; look again then.
    if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) {
      return sys::ErrnoError(errno, "mkdir", path);
    }
  }
  return sys::ErrnoError(EEXIST, "mkdir", path);
}

// The bytes written to a temporary file in `dir` (mode 0644), flushed and
// renamed over `name`, so a reader sees the old file or the new one whole.
Status replaceFile(const sys::Fd& dir, const char* name, const fs::path& path,
                   std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  sys::Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
    fd = sys::Fd(::openat(dir.get(), tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return sys::ErrnoError(errno, "create", path.parent_path() / tmp);
  }
  if (!fd) return sys::ErrnoError(EEXIST, "create", path.parent_path() / tmp);
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return sys::ErrnoError(err, op, path);
  };
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name) != 0) return fail("rename", errno);
  return {};
}

}  // namespace

std::string SkillSlug(const mo::LearningMemoryV1& memory) { return mo::LearningSkillSlug(memory); }

std::string RenderSkill(const mo::LearningCandidateV1& candidate,
                        const mo::LearningMemoryV1& memory) {
  return mo::RenderLearningSkill(candidate, memory);
}

std::string LearningSkillPath(std::string_view slug) {
  return ".agents/skills/" + std::string(slug) + "/SKILL.md";
}

Result<std::pair<mo::LearningCandidateV1, mo::LearningMemoryV1>> CandidateMemoryForSkill(
    const Store& store, std::string_view candidate_id) {
  auto candidate = store.GetCandidate(candidate_id);
  if (!candidate) return candidate.error();
  if (!*candidate) return errors::Errorf("candidate not found: {}", candidate_id);
  const mo::LearningCandidateV1& c = **candidate;
  if (c.state != "approved" || c.memory_id.empty()) {
    return errors::Errorf("candidate {} is not approved", candidate_id);
  }
  auto memory = store.GetMemory(c.memory_id);
  if (!memory) return memory.error();
  if (!*memory || !(*memory)->superseded_by.empty()) {
    return errors::Errorf("approved memory not found: {}", c.memory_id);
  }
  return std::pair{c, **memory};
}

Result<SkillInstallResult> InstallSkill(std::string_view root, bool force,
                                        const mo::LearningCandidateV1& candidate,
                                        const mo::LearningMemoryV1& memory) {
  std::string base = sys::TrimSpace(root).empty()
                         ? firstNonEmpty({memory.project.path, candidate.project.path})
                         : std::string(root);
  if (sys::TrimSpace(base).empty()) {
    return Error(std::string("project path is required to install a skill"));
  }
  const std::string slug = SkillSlug(memory);
  const fs::path root_path = fs::path(base).lexically_normal();
  const fs::path path = (root_path / LearningSkillPath(slug)).lexically_normal();
  if (!force) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      return errors::Errorf("skill already exists: {} (use --force to overwrite)", path.string());
    }
    if (errno != ENOENT) return sys::ErrnoError(errno, "stat", path);
  }
  // Walk down from the root one folder at a time by descriptor, so that no
  // symbolic link below the root (a cloned project may plant one) is followed.
  sys::Fd dir(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT) return sys::ErrnoError(errno, "open", root_path);
    if (auto st = sys::MkdirAll(root_path, 0755); !st) return st.error();
    dir = sys::Fd(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return sys::ErrnoError(errno, "open", root_path);
  }
  fs::path walked = root_path;
  for (const std::string& part : {std::string(".agents"), std::string("skills"), slug}) {
    walked /= part;
    auto next = openOrMakeDir(dir, part.c_str(), walked);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  struct stat st{};
  if (::fstatat(dir.get(), "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return linkRefused(path);
  }
  if (auto wrote = replaceFile(dir, "SKILL.md", path, RenderSkill(candidate, memory)); !wrote) {
    return wrote.error();
  }
  return SkillInstallResult{path.string(), slug, true, ""};
}

std::pair<std::string, std::string> skillProvenance(std::string_view bytes) {
  const std::string text = withoutCR(bytes);
  if (!std::string_view(text).starts_with("---\n")) return {};
  const size_t end = text.find("\n---", 4);
  if (end == std::string::npos) return {};
  auto node = yaml::ParseYaml(std::string_view(text).substr(4, end - 4));
  if (!node) return {};
  const yaml::YamlNode* metadata = node->Find("metadata");
  if (metadata == nullptr || metadata->kind != yaml::YamlNode::Kind::kMap) return {};
  auto value = yaml::YamlToJson(*metadata);
  if (!value || !value->is_object()) return {};
  auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* v = value->Find(key);
    if (v == nullptr || !v->is_string()) return "";
    return std::string(sys::TrimSpace(v->text()));
  };
  return {text_of("wispen_memory_id"), text_of("wispen_candidate_id")};
}

Result<std::optional<mo::LearningMemoryV1>> memoryInEffect(const Store& store,
                                                           const mo::LearningMemoryV1& memory) {
  std::set<std::string> seen = {memory.id};
  mo::LearningMemoryV1 current = memory;
  while (!current.superseded_by.empty()) {
    auto next = store.GetMemory(current.superseded_by);
    if (!next) return next.error();
    if (!*next || seen.contains((*next)->id)) return std::optional<mo::LearningMemoryV1>();
    seen.insert((*next)->id);
    current = std::move(**next);
  }
  return std::optional<mo::LearningMemoryV1>(std::move(current));
}

Result<std::vector<InstalledSkill>> ListInstalledSkills(const Store& store,
                                                        std::string_view root) {
  if (sys::TrimSpace(root).empty()) {
    return Error(std::string("project path is required to list skills"));
  }
  const fs::path folder = fs::path(root) / ".agents" / "skills";
  std::vector<InstalledSkill> out;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return errors::Errorf("open {}: {}", folder.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return errors::Errorf("read {}: {}", folder.string(), ec.message());
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const fs::path dir = folder / name;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path file = dir / "SKILL.md";
    // Read without following a final link or blocking on a FIFO: the
    // project may be a clone of someone else's.
    auto bytes = sys::ReadRegularFile(file, kMaxSkillFileBytes);
    if (!bytes) {
      if (errors::Is(bytes.error(), sys::ErrNotExist)) continue;
      return bytes.error();
    }
    auto [memory_id, candidate_id] = skillProvenance(*bytes);
    if (memory_id.empty()) continue;
    InstalledSkill skill;
    skill.Path = file.string();
    skill.Slug = name;
    skill.MemoryID = memory_id;
    skill.CandidateID = candidate_id;
    auto memory = store.GetMemory(memory_id);
    if (!memory) return memory.error();
    if (!*memory) {
      skill.Status = "missing";
    } else if (!(*memory)->superseded_by.empty()) {
      skill.Status = "superseded";
      skill.SupersededBy = (*memory)->superseded_by;
      auto effect = memoryInEffect(store, **memory);
      if (!effect) return effect.error();
      if (*effect && !(*effect)->candidate_id.empty()) {
        skill.ReplacementCandidateID = (*effect)->candidate_id;
        skill.ReplacementSlug = SkillSlug(**effect);
      }
    } else {
      const mo::LearningMemoryV1& m = **memory;
      skill.CandidateID = firstNonEmpty({candidate_id, m.candidate_id});
      auto candidate = store.GetCandidate(skill.CandidateID);
      if (!candidate) return candidate.error();
      mo::LearningCandidateV1 c;
      if (*candidate) {
        c = std::move(**candidate);
      } else {
        c.id = skill.CandidateID;
      }
      const std::string slug = SkillSlug(m);
      if (slug != name) skill.ExpectedSlug = slug;
      skill.Status = "stale";
      if (skill.ExpectedSlug.empty() && withoutCR(*bytes) == RenderSkill(c, m)) {
        skill.Status = "current";
      }
    }
    out.push_back(std::move(skill));
  }
  return out;
}

}  // namespace wispen::learning
