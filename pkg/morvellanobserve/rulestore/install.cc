// Installing files into the rule store and removing them: every check runs
// before the first write, files are staged in a transient folder inside the
// store and renamed into place, the excerpt plan is rewritten last, and a
// plan that cannot be rewritten undoes the change. The whole transaction
// holds the store lock, so two commands never interleave their changes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/store_internal.h"
#include "pkg/morvellanobserve/threatrules/fixture.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

namespace tr = threatrules;
using internal::BuildLibrary;

constexpr std::string_view kRuleSuffix = ".rule.yaml";
constexpr std::string_view kCatalogSuffix = ".catalog.yaml";
constexpr std::string_view kPredicatesSuffix = ".predicates.yaml";

// A file found at the install path: its pack file (path relative to the
// path given) and the path shown in messages.
struct Found {
  tr::PackFile file;
  std::string shown;
};

struct Pending {
  std::string id;
  std::string file;  // relative to the store, "/" separators
  std::string data;
  bool definitions = false;
};

Result<std::string> RandomSuffix() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes) return bytes.error();
  return crypto::Hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

// A new folder named prefix + random part inside the store.
Result<fs::path> MakeTransientDir(const fs::path& store_dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto part = RandomSuffix();
    if (!part) return part.error();
    fs::path dir = store_dir / (std::string(prefix) + *part);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return sys::ErrnoError(errno, "mkdir", dir);
  }
  return errors::Errorf("mkdir {}: no free name", (store_dir / prefix).string());
}

void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Result<std::vector<Found>> PackFilesAt(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  std::vector<Found> out;
  if (S_ISDIR(st.st_mode)) {
    auto files = tr::ReadPackDir(path);
    if (!files) return files.error();
    for (auto& f : *files) {
      std::string shown = (path / f.path).string();
      out.push_back({std::move(f), std::move(shown)});
    }
    return out;
  }
  std::string base = path.filename().string();
  tr::FileKind kind = tr::PackFileKind(base);
  if (kind == tr::FileKind::kNone)
    return errors::Errorf("{} is not a rule or definitions file (*{}, *{}, *{})", path.string(),
                          kRuleSuffix, kCatalogSuffix, kPredicatesSuffix);
  auto data = sys::ReadRegularFile(path, tr::kPackFileMaxBytes);
  if (!data) return data.error();
  out.push_back({tr::PackFile{base, kind, std::move(*data)}, path.string()});
  return out;
}

Result<std::string> ReadStored(const fs::path& store_dir, const std::string& rel) {
  return sys::ReadRegularFile(store_dir / rel, tr::kPackFileMaxBytes);
}

// Whether a stored rule that loads with the store's definitions today would
// no longer load with the new ones.
Status CheckStoreRules(const fs::path& store_dir, const StoreIndex& index,
                       const std::set<std::string>& written,
                       const internal::BuiltLibrary& new_lib) {
  std::vector<tr::PackFile> old_files;
  for (const auto& [name, d] : index.definitions) old_files.push_back(d.file);
  auto old_lib = BuildLibrary(old_files);
  for (const auto& [id, rel] : index.rules) {
    if (written.contains(id)) continue;
    auto data = ReadStored(store_dir, rel);
    if (!data) return data.error();
    std::optional<tr::UnsupportedSpecError> unsupported;
    auto now = internal::LoadRule(*data, new_lib.library, &unsupported);
    if (now || errors::Is(now.error(), tr::ErrUnsupportedSpec)) continue;
    if (!old_lib) continue;
    std::optional<tr::UnsupportedSpecError> ignored;
    if (!internal::LoadRule(*data, old_lib->library, &ignored)) continue;
    return errors::Errorf(
        "these definitions would break the installed rule {}: {} (install the rules they belong to "
        "with them, or "
        "remove the rule)",
        tr::Quote(id), now.error().Message());
  }
  return {};
}

// Puts back what the install placed, last first. Failures are ignored.
void RollbackInstall(const fs::path& store_dir, const fs::path& folder,
                     const std::vector<Pending>& pending, size_t placed) {
  for (size_t i = placed; i-- > 0;) {
    fs::path dest = store_dir / pending[i].file;
    std::remove(dest.c_str());
    fs::path backup = folder / (std::to_string(i) + ".backup");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) std::rename(backup.c_str(), dest.c_str());
  }
}

Result<std::vector<Installed>> Write(const fs::path& store_dir,
                                     const std::vector<Pending>& pending) {
  std::optional<Error> before;
  if (auto plan = ExcerptPlanOf(store_dir); !plan) before = plan.error();
  auto folder = MakeTransientDir(store_dir, ".install-");
  if (!folder) return folder.error();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { RemoveTree(dir); }
  } cleanup{*folder};
  for (size_t i = 0; i < pending.size(); ++i)
    if (auto st = sys::WriteFile(*folder / std::to_string(i), pending[i].data, 0644); !st)
      return st.error();
  std::vector<Installed> installed;
  for (size_t i = 0; i < pending.size(); ++i) {
    fs::path dest = store_dir / pending[i].file;
    fs::path backup = *folder / (std::to_string(i) + ".backup");
    bool moved = false;
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        RollbackInstall(store_dir, *folder, pending, i);
        return errors::Errorf("{} exists and is a directory", dest.string());
      }
      if (std::rename(dest.c_str(), backup.c_str()) != 0) {
        Error e = sys::ErrnoError(errno, "rename", dest);
        RollbackInstall(store_dir, *folder, pending, i);
        return e;
      }
      moved = true;
    } else if (errno != ENOENT) {
      Error e = sys::ErrnoError(errno, "lstat", dest);
      RollbackInstall(store_dir, *folder, pending, i);
      return e;
    }
    fs::path staged = *folder / std::to_string(i);
    if (std::rename(staged.c_str(), dest.c_str()) != 0) {
      Error e = sys::ErrnoError(errno, "rename", staged);
      if (moved) std::rename(backup.c_str(), dest.c_str());
      RollbackInstall(store_dir, *folder, pending, i);
      return e;
    }
    installed.push_back({pending[i].id, dest.string(), pending[i].definitions});
  }
  if (auto st = Replan(store_dir, before); !st) {
    RollbackInstall(store_dir, *folder, pending, pending.size());
    return errors::Errorf("{}; nothing was installed", st.error().Message());
  }
  return installed;
}

}  // namespace

Result<InstallOutcome> InstallFilesSkipping(const fs::path& store_dir, const fs::path& path,
                                            bool force) {
  auto found = PackFilesAt(path);
  if (!found) return found.error();
  if (found->empty())
    return errors::Errorf("no rule or definitions files (*{}, *{}, *{}) found at {}", kRuleSuffix,
                          kCatalogSuffix, kPredicatesSuffix, path.string());
  if (auto st = sys::MkdirAll(store_dir, 0755); !st)
    return errors::Wrap(st.error(), "create rules store");
  auto lock = internal::LockStore(store_dir);
  if (!lock) return lock.error();
  auto index = ReadStore(store_dir);
  if (!index) return index.error();

  InstallOutcome out;
  std::vector<Pending> pending;
  // Definitions first: they make the library the rules are checked against.
  std::vector<tr::PackFile> lib_files;
  std::set<std::string> replaced;
  for (const auto& f : *found) {
    if (!tr::Definitions(f.file.kind)) continue;
    auto [head, err] = tr::ReadHead(f.file.path, f.file.data);
    if (err) return errors::Wrap(*err, "{}", f.shown);
    auto name = head.StoreName();
    if (!name) return errors::Wrap(name.error(), "{}", f.shown);
    auto stored = index->definitions.find(*name);
    std::string dest = stored != index->definitions.end() ? stored->second.file.path : *name;
    lib_files.push_back({dest, f.file.kind, f.file.data});
    if (auto u = head.Unsupported()) {
      out.skipped.push_back({f.shown, *u});
      continue;
    }
    if (stored != index->definitions.end()) {
      replaced.insert(*name);
      if (stored->second.file.data == f.file.data) continue;
      if (!force)
        return errors::Errorf(
            "definitions {} are already installed and differ (use --force to overwrite)",
            tr::Quote(*name));
    }
    pending.push_back({head.name, dest, f.file.data, true});
  }
  for (const auto& [name, d] : index->definitions)
    if (!replaced.contains(name)) lib_files.push_back(d.file);
  auto lib = BuildLibrary(lib_files);
  if (!lib) return errors::Wrap(lib.error(), "definitions");
  for (const auto& check : internal::CheckLibrary(*lib))
    if (!check.OK()) return errors::Errorf("definitions: {}", check.String());

  std::set<std::string> written;
  for (const auto& f : *found) {
    if (f.file.kind != tr::FileKind::kRule) continue;
    std::optional<tr::UnsupportedSpecError> unsupported;
    Result<std::shared_ptr<tr::Rule>> rule =
        internal::LoadRule(f.file.data, lib->library, &unsupported);
    std::optional<Error> err;
    if (!rule) {
      err = rule.error();
    } else {
      auto results = tr::CheckRule(*rule);
      if (!results) {
        err = results.error();
      } else {
        for (const auto& r : *results)
          if (!r.Passed()) {
            err = errors::Errorf("fixture {}", r.String());
            break;
          }
      }
    }
    if (err) {
      if (unsupported && errors::Is(*err, tr::ErrUnsupportedSpec)) {
        out.skipped.push_back({f.shown, *unsupported});
        continue;
      }
      return errors::Wrap(*err, "{}", f.shown);
    }
    const std::string& id = (*rule)->id;
    if (!tr::ValidID(id)) return errors::Errorf("{}: invalid rule id {}", f.shown, tr::Quote(id));
    auto stored = index->rules.find(id);
    if ((stored != index->rules.end() || written.contains(id)) && !force)
      return errors::Errorf("rule {} already installed (use --force to overwrite)", tr::Quote(id));
    written.insert(id);
    std::string dest =
        stored != index->rules.end() ? stored->second : id + std::string(kRuleSuffix);
    pending.push_back({id, dest, f.file.data, false});
  }
  bool any_definitions = false;
  for (const auto& p : pending) any_definitions = any_definitions || p.definitions;
  if (any_definitions)
    if (auto st = CheckStoreRules(store_dir, *index, written, *lib); !st) return st.error();

  auto installed = Write(store_dir, pending);
  if (!installed) return installed.error();
  out.installed = std::move(*installed);
  return out;
}

namespace {

Status RemoveWithPlan(const fs::path& store_dir, const std::string& rel) {
  std::optional<Error> before;
  if (auto plan = ExcerptPlanOf(store_dir); !plan) before = plan.error();
  auto folder = MakeTransientDir(store_dir, ".remove-");
  if (!folder) return folder.error();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { RemoveTree(dir); }
  } cleanup{*folder};
  fs::path file = store_dir / rel;
  fs::path aside = *folder / "file";
  if (std::rename(file.c_str(), aside.c_str()) != 0) return sys::ErrnoError(errno, "rename", file);
  auto st = Replan(store_dir, before);
  if (st) return {};
  if (std::rename(aside.c_str(), file.c_str()) != 0) {
    Error e = sys::ErrnoError(errno, "rename", aside);
    return errors::Errorf("{}; and {} could not be put back: {}", st.error().Message(),
                          file.string(), e.Message());
  }
  return errors::Errorf("{}; nothing was removed", st.error().Message());
}

Result<std::string> RemoveDefinitions(const fs::path& store_dir, const StoreIndex& index,
                                      const std::string& name) {
  auto it = index.definitions.find(name);
  if (it == index.definitions.end())
    return errors::Errorf("definitions {} are not installed in the store", tr::Quote(name));
  const StoredDefinitions& target = it->second;
  std::set<std::string> going;
  for (auto& p : internal::DeclaredPredicates(target.file)) going.insert(p);
  std::vector<tr::PackFile> all, others;
  for (const auto& [n, d] : index.definitions) {
    all.push_back(d.file);
    if (n != name) others.push_back(d.file);
  }
  for (const auto& [n, d] : index.definitions)
    if (n != name)
      for (const auto& p : internal::DeclaredPredicates(d.file)) going.erase(p);
  auto full = BuildLibrary(all);
  if (!full) {
    if (!BuildLibrary(others)) return errors::Wrap(full.error(), "definitions");
  } else {
    for (const auto& p : full->predicates)
      if (p.source == target.file.path) going.insert(p.name);
  }
  std::vector<std::string> lines;
  for (const auto& [id, rel] : index.rules) {
    auto data = ReadStored(store_dir, rel);
    if (!data) return data.error();
    std::set<std::string> calls;
    if (full) {
      std::optional<tr::UnsupportedSpecError> unsupported;
      if (auto rule = internal::LoadRule(*data, full->library, &unsupported))
        for (const auto& p : internal::CalledPredicates(**rule, *full))
          if (going.contains(p)) calls.insert(p);
    }
    for (const auto& p : going)
      if (!calls.contains(p) && internal::CallsByName(*data, p)) calls.insert(p);
    if (calls.empty()) continue;
    lines.push_back(
        fmt::format("the rule {} calls {}", tr::Quote(id),
                    fmt::join(std::vector<std::string>(calls.begin(), calls.end()), ", ")));
  }
  if (!lines.empty())
    return errors::Errorf("{} ({}) is still in use: {}; remove those rules first", name,
                          target.head.String(), fmt::join(lines, "; "));
  auto left = BuildLibrary(others);
  if (!left)
    return errors::Wrap(left.error(), "{} is still in use: the definitions left would not load",
                        name);
  for (const auto& check : internal::CheckLibrary(*left))
    if (!check.OK())
      return errors::Errorf("{} is still in use: the definitions left would fail {}", name,
                            check.String());
  if (auto st = RemoveWithPlan(store_dir, target.file.path); !st) return st.error();
  return (store_dir / target.file.path).string();
}

}  // namespace

Result<std::string> Remove(const fs::path& store_dir, std::string_view name_view) {
  std::string name(name_view);
  std::optional<sys::Fd> lock;
  std::error_code ec;
  if (fs::is_directory(store_dir, ec)) {
    auto held = internal::LockStore(store_dir);
    if (!held) return held.error();
    lock.emplace(std::move(*held));
  }
  auto index = ReadStore(store_dir);
  if (!index) return index.error();
  if (name.ends_with(kCatalogSuffix) || name.ends_with(kPredicatesSuffix))
    return RemoveDefinitions(store_dir, *index, name);
  if (!tr::ValidID(name)) return errors::Errorf("invalid rule id {}", tr::Quote(name));
  auto it = index->rules.find(name);
  if (it == index->rules.end())
    return errors::Errorf("rule {} is not installed in the store", tr::Quote(name));
  if (auto st = RemoveWithPlan(store_dir, it->second); !st) return st.error();
  return (store_dir / it->second).string();
}

}  // namespace wispen::morvellanobserve::rulestore
