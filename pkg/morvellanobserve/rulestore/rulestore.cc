#include "pkg/morvellanobserve/rulestore/rulestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/baseline/baseline.h"
#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

// The pack's YAML trees, read at build time, stand in for reading its files'
// YAML again: ParseYaml takes the tree of a text equal to one of them.
void KnowBaselineTrees() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<threatrules::ParsedText> texts;
    for (const auto& f : baseline::Files()) texts.push_back({f.data, f.tree});
    threatrules::AddParsedTexts(texts);
  });
}

}  // namespace

std::vector<threatrules::PackFile> BaselineFiles() {
  KnowBaselineTrees();
  std::vector<threatrules::PackFile> out;
  for (const auto& f : baseline::Files()) {
    std::string path = "baseline/" + std::string(f.name);
    threatrules::FileKind kind = threatrules::PackFileKind(path);
    out.push_back({std::move(path), kind, std::string(f.data)});
  }
  return out;
}

namespace {

using Rules = std::vector<std::shared_ptr<threatrules::Rule>>;

const Result<Rules>& BaselineOutcome() {
  static std::once_flag once;
  static std::optional<Result<Rules>> outcome;
  std::call_once(once, [] {
    auto pack = threatrules::LoadPackFiles(BaselineFiles());
    if (!pack) {
      outcome.emplace(errors::Wrap(pack.error(), "baseline"));
    } else if (!pack->skipped.empty()) {
      outcome.emplace(errors::Errorf("baseline: {}", pack->skipped.front().String()));
    } else {
      outcome.emplace(std::move(pack->rules));
    }
  });
  return *outcome;
}

}  // namespace

Result<Rules> Baseline() {
  const auto& o = BaselineOutcome();
  if (!o) return o.error();
  return Rules(*o);
}

bool IsBaselineID(std::string_view id) {
  const auto& o = BaselineOutcome();
  if (!o) return false;
  for (const auto& r : *o)
    if (r->id == id) return true;
  return false;
}

Result<Active> LoadActiveSkipping(const fs::path& store_dir, std::string_view rules_dir) {
  Active out;
  if (!rules_dir.empty()) {
    auto pack = threatrules::LoadPackDir(fs::path(std::string(rules_dir)));
    if (!pack) return pack.error();
    for (auto& r : pack->rules) out.rules.push_back({r, std::string(kSourceStore)});
    out.skipped = std::move(pack->skipped);
    return out;
  }
  auto base = Baseline();
  if (!base) return base.error();
  std::error_code ec;
  threatrules::Pack store;
  if (fs::exists(store_dir, ec)) {
    auto pack = threatrules::LoadStoreDir(store_dir);
    if (!pack) return pack.error();
    store = std::move(*pack);
  }
  std::set<std::string> ids;
  for (auto& r : store.rules) {
    ids.insert(r->id);
    out.rules.push_back({r, std::string(kSourceStore)});
  }
  for (auto& r : *base)
    if (!ids.contains(r->id)) out.rules.push_back({r, std::string(kSourceBaseline)});
  out.skipped = std::move(store.skipped);
  out.invalid = std::move(store.invalid);
  return out;
}

Result<fs::path> EnsureStore(const fs::path& store_dir) {
  std::error_code ec;
  bool existed = fs::is_directory(store_dir, ec);
  fs::create_directories(store_dir, ec);
  if (ec) return errors::Errorf("create rules store: mkdir {}: {}", store_dir.string(), ec.message());
  if (!existed) ::chmod(store_dir.c_str(), 0755);
  if (auto st = WriteExcerptPlan(store_dir); !st) return st.error();
  return store_dir;
}

namespace {

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<StoreIndex> ReadStore(const fs::path& store_dir) {
  StoreIndex index;
  std::error_code ec;
  if (!fs::exists(store_dir, ec)) return index;
  auto files = threatrules::ReadPackDir(store_dir);
  if (!files) return files.error();
  for (auto& f : *files) {
    if (f.kind == threatrules::FileKind::kRule) {
      index.rules.emplace(threatrules::StoreRuleID(f), f.path);
      continue;
    }
    if (!threatrules::Definitions(f.kind)) continue;
    auto [head, err] = threatrules::ReadHead(f.path, f.data);
    auto name = head.StoreName();
    std::string key = name ? *name : BaseName(f.path);
    index.definitions[key] = StoredDefinitions{std::move(f), std::move(head)};
  }
  return index;
}

Result<std::map<std::string, std::vector<std::string>>> DefaultDefinitionPredicates(
    const std::vector<threatrules::PackFile>& files) {
  // One library of all the files, built as a store load builds it; files set
  // aside for a newer spec provide nothing.
  std::vector<threatrules::DefinitionFile> defs;
  for (const auto& f : files) defs.push_back({f.path, f.data, std::nullopt});
  auto lib = threatrules::NewLibrary(std::move(defs), nullptr);
  if (!lib) return lib.error();
  std::map<std::string, std::vector<std::string>> by_source;
  if (const auto* preds = threatrules::DefinitionsOf(lib->get()))
    for (const auto& p : preds->Predicates()) by_source[p.source].push_back(p.name);
  return by_source;
}

Result<std::vector<Definitions>> ListDefinitions(const fs::path& store_dir) {
  auto index = ReadStore(store_dir);
  if (!index) return index.error();
  std::vector<threatrules::PackFile> files;
  for (const auto& [name, d] : index->definitions) files.push_back(d.file);
  std::map<std::string, std::vector<std::string>> by_source;
  if (!files.empty()) {
    auto got = DefinitionPredicates(files);
    if (!got) return errors::Wrap(got.error(), "definitions");
    by_source = std::move(*got);
  }
  std::vector<Definitions> out;
  for (const auto& [name, d] : index->definitions) {
    Definitions item{name, store_dir / d.file.path, d.head, {}};
    if (auto it = by_source.find(d.file.path); it != by_source.end()) item.predicates = it->second;
    out.push_back(std::move(item));
  }
  return out;
}

Result<textscan::Plan> ExcerptPlanOf(const fs::path& store_dir) {
  auto active = LoadActiveSkipping(store_dir, "");
  if (!active) return errors::Wrap(active.error(), "make the excerpt plan of {}", store_dir.string());
  std::vector<std::shared_ptr<const threatrules::Rule>> rules;
  for (const auto& lr : active->rules) rules.push_back(lr.rule);
  auto plan = ExcerptPlan(rules);
  if (!plan) return errors::Wrap(plan.error(), "make the excerpt plan of {}", store_dir.string());
  return std::move(plan->plan);
}

Status WriteExcerptPlan(const fs::path& store_dir) {
  auto plan = ExcerptPlanOf(store_dir);
  if (!plan) return plan.error();
  return WriteStorePlan(store_dir, *plan);
}

Status Replan(const fs::path& store_dir, const std::optional<Error>& before) {
  auto plan = ExcerptPlanOf(store_dir);
  if (plan) return WriteStorePlan(store_dir, *plan);
  if (before) return {};
  return plan.error();
}

textscan::Plan OnlyFields(const textscan::Plan& plan, const std::vector<std::string>& names) {
  textscan::Plan out;
  out.engine_spec = plan.engine_spec;
  out.fields.emplace();
  if (plan.fields) {
    for (const auto& n : names)
      if (auto it = plan.fields->find(n); it != plan.fields->end()) (*out.fields)[n] = it->second;
  }
  out.Seal();
  return out;
}

namespace {

// A new file in `dir` named `prefix` and a random part, holding `bytes`,
// mode 0644, flushed to disk. Returns its path.
Result<fs::path> StageFile(const fs::path& dir, std::string_view prefix, std::string_view bytes) {
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sys::ErrnoError(errno, "create", tmpl);
  fs::path path(tmpl);
  auto fail = [&](std::string_view op) -> Error {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sys::ErrnoError(e, op, path);
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return sys::ErrnoError(e, "close", path);
  }
  return path;
}

}  // namespace

Status WriteStorePlan(const fs::path& dir, const textscan::Plan& sealed) {
  const fs::path target = dir / textscan::kPlanFileName;
  const fs::path compat = dir / textscan::kCompatPlanFileName;
  const std::string prefix = std::string(textscan::kPlanFileName) + ".tmp-";
  textscan::Plan old = OnlyFields(
      sealed, {"prompt.text", "gen_ai.tool.call.result_text", "gen_ai.tool.description"});
  auto staged_new = StageFile(dir, prefix, sealed.Encode());
  if (!staged_new) return errors::Wrap(staged_new.error(), "write the excerpt plan {}", target.string());
  auto staged_old = StageFile(dir, prefix, old.Encode());
  if (!staged_old) {
    ::unlink(staged_new->c_str());
    return errors::Wrap(staged_old.error(), "write the excerpt plan {}", compat.string());
  }
  if (::rename(staged_new->c_str(), target.c_str()) != 0) {
    Error e = sys::ErrnoError(errno, "rename", *staged_new);
    ::unlink(staged_new->c_str());
    ::unlink(staged_old->c_str());
    return errors::Wrap(e, "write the excerpt plan {}", target.string());
  }
  if (::rename(staged_old->c_str(), compat.c_str()) != 0) {
    Error e = sys::ErrnoError(errno, "rename", *staged_old);
    ::unlink(staged_old->c_str());
    return errors::Wrap(e, "write the excerpt plan {}", compat.string());
  }
  return {};
}

// The replaceable entry points declared in rulestore.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::map<std::string, std::vector<std::string>>>(
    const std::vector<threatrules::PackFile>&)>
    DefinitionPredicates = DefaultDefinitionPredicates;

}  // namespace wispen::morvellanobserve::rulestore
