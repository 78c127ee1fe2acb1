// The definitions library of a set of store files, the rule load against
// it, the pack loader of the rules commands and the store lock.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/rulestore/store_internal.h"

namespace wispen::morvellanobserve::rulestore {

namespace internal {

Result<BuiltLibrary> BuildLibrary(const std::vector<tr::PackFile>& files) {
  std::vector<tr::DefinitionFile> defs;
  defs.reserve(files.size());
  for (const auto& f : files) defs.push_back({f.path, f.data, std::nullopt});
  // Files set aside for a newer engine are not part of the library; the
  // install reports them itself from their heads.
  std::vector<tr::SkippedRule> set_aside;
  auto lib = tr::NewLibrary(std::move(defs), &set_aside);
  if (!lib) return lib.error();
  BuiltLibrary out;
  out.library = *lib ? *lib : std::make_shared<tr::Library>();
  if (const tr::PredicateLibrary* d = tr::DefinitionsOf(out.library.get()))
    for (const auto& p : d->Predicates()) out.predicates.push_back({p.name, p.source});
  return out;
}

std::vector<tr::DefinitionResult> CheckLibrary(const BuiltLibrary& lib) {
  const tr::PredicateLibrary* d = tr::DefinitionsOf(lib.library.get());
  if (!d) return {};
  return d->Check();
}

std::vector<std::string> DeclaredPredicates(const tr::PackFile& file) {
  return tr::DefinitionFile{file.path, file.data, std::nullopt}.Declares();
}

std::vector<std::string> CalledPredicates(const tr::Rule& rule, const BuiltLibrary&) {
  // The rule was loaded against the library, so its own binding says what
  // its calls reach.
  return tr::Calls(rule);
}

bool CallsByName(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
  };
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at > 0 && word(text[at - 1])) continue;
    size_t i = at + name.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '(') return true;
  }
  return false;
}

Result<std::shared_ptr<tr::Rule>> LoadRule(std::string_view data,
                                           const std::shared_ptr<const tr::Library>& lib,
                                           std::optional<tr::UnsupportedSpecError>* unsupported) {
  auto rule = tr::DecodeRuleWith(lib, data, unsupported);
  if (!rule) return errors::Wrap(rule.error(), "decode");
  if (auto st = rule->Validate(unsupported); !st) return errors::Wrap(st.error(), "validate");
  return std::make_shared<tr::Rule>(std::move(*rule));
}

Result<sys::Fd> LockStore(const fs::path& store_dir) {
  sys::Fd fd(::open(store_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Wrap(sys::ErrnoError(errno, "open", store_dir), "lock the rules store");
  auto lock = filelock::Exclusive(fd.get());
  if (!lock) return errors::Wrap(lock.error(), "lock the rules store {}", store_dir.string());
  return fd;
}

}  // namespace internal

namespace tr = threatrules;

Result<tr::Pack> LoadPackAt(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return tr::LoadPackDir(path);
  auto data = sys::ReadRegularFile(path, tr::kPackFileMaxBytes);
  if (!data) return data.error();
  tr::Pack pack;
  pack.library = std::make_shared<tr::Library>();
  std::optional<tr::UnsupportedSpecError> unsupported;
  auto rule = tr::DecodeValid(pack.library, path.string(), *data, &unsupported);
  if (!rule) {
    if (unsupported && errors::Is(rule.error(), tr::ErrUnsupportedSpec)) {
      pack.skipped.push_back({path.string(), *unsupported});
      return pack;
    }
    return rule.error();
  }
  pack.rules.push_back(std::make_shared<tr::Rule>(std::move(*rule)));
  return pack;
}

}  // namespace wispen::morvellanobserve::rulestore
