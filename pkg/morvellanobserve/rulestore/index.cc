// The store index, the definitions library of the store, the definitions
// listing and the store lock.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/rulestore/store_internal.h"

namespace wispen::morvellanobserve::rulestore {

namespace internal {

namespace {

std::string BaseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

Result<StoreIndex> ReadStore(const fs::path& store_dir) {
  StoreIndex index;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store_dir, ec))) return index;
  auto files = tr::ReadPackDir(store_dir);
  if (!files) return files.error();
  for (auto& f : *files) {
    if (f.kind == tr::FileKind::kRule) {
      index.rules.emplace(tr::StoreRuleID(f), f.path);  // the first in path order keeps the id
      continue;
    }
    auto [head, err] = tr::ReadHead(f.path, f.data);
    std::string key;
    if (auto name = head.StoreName())
      key = *name;
    else
      key = BaseName(f.path);
    index.definitions[key] = StoredDefinitions{std::move(f), std::move(head)};
  }
  return index;
}

Result<BuiltLibrary> BuildLibrary(const std::vector<tr::PackFile>& files) {
  // This engine reads no predicate or catalog definitions yet: an empty set
  // gives the empty library that rules compile against in the shared
  // environment; any file that would add to it is refused, so no rule is
  // ever checked against definitions it cannot see.
  BuiltLibrary out;
  out.library = std::make_shared<tr::Library>();
  for (const auto& f : files) {
    auto [head, err] = tr::ReadHead(f.path, f.data);
    if (!err && head.Unsupported()) continue;  // needs a newer engine: left out
    return errors::Errorf("{}: predicate and catalog files are not supported by this build",
                          f.path);
  }
  return out;
}

std::vector<LibraryCheck> CheckLibrary(const BuiltLibrary&) { return {}; }

std::vector<std::string> DeclaredPredicates(const tr::PackFile&) { return {}; }

std::vector<std::string> CalledPredicates(const tr::Rule&, const BuiltLibrary&) { return {}; }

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
  auto rule = tr::DecodeRule(data, unsupported);
  if (!rule) return errors::Wrap(rule.error(), "decode");
  rule->lib = lib;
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

Result<std::vector<Definitions>> ListDefinitions(const fs::path& store_dir) {
  auto index = internal::ReadStore(store_dir);
  if (!index) return index.error();
  std::vector<threatrules::PackFile> files;
  for (const auto& [name, d] : index->definitions) files.push_back(d.file);
  auto lib = internal::BuildLibrary(files);
  if (!lib) return errors::Wrap(lib.error(), "definitions");
  std::vector<Definitions> out;
  for (const auto& [name, d] : index->definitions) {
    Definitions def{name, (store_dir / d.file.path).string(), d.head, {}};
    for (const auto& p : lib->predicates)
      if (p.source == d.file.path) def.predicates.push_back(p.name);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::rulestore
