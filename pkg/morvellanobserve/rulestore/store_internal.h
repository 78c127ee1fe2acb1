// Internal pieces of the rule store shared by its install and removal: the
// definitions library of a set of files, the rule load against it, the
// store lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/pack.h"
#include "pkg/morvellanobserve/threatrules/rule.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::rulestore::internal {

namespace tr = threatrules;

// A predicate library built from definitions files, with the predicates it
// provides (name and the relative path of the file providing it), in the
// library's order.
struct BuiltLibrary {
  std::shared_ptr<const tr::Library> library;
  struct Provided {
    std::string name;
    std::string source;
  };
  std::vector<Provided> predicates;
};

// Builds one library from the given definitions files (their paths are the
// predicates' sources). Files needing a newer engine are left out of it.
// Without any definitions the library is the empty one rules compile
// against in the shared environment. Every library operation of the store
// goes through this call.
Result<BuiltLibrary> BuildLibrary(const std::vector<tr::PackFile>& files);

// The library's own checks (catalog examples, predicate fixtures), in order.
std::vector<tr::DefinitionResult> CheckLibrary(const BuiltLibrary& lib);

// The predicate names a definitions file declares, read leniently from its
// text.
std::vector<std::string> DeclaredPredicates(const tr::PackFile& file);
// The predicates a loaded rule calls, directly or through other predicates.
std::vector<std::string> CalledPredicates(const tr::Rule& rule, const BuiltLibrary& lib);
// Whether the rule file's text calls `name` as a function.
bool CallsByName(std::string_view text, std::string_view name);

// Decodes and validates a rule file against a library. A file needing a
// newer engine gives an error with identity ErrUnsupportedSpec and fills
// `unsupported`.
Result<std::shared_ptr<tr::Rule>> LoadRule(std::string_view data,
                                           const std::shared_ptr<const tr::Library>& lib,
                                           std::optional<tr::UnsupportedSpecError>* unsupported);

// An exclusive lock on the store directory itself, held while the returned
// descriptor stays open, so that installs and removals of several processes
// run one after the other.
Result<sys::Fd> LockStore(const fs::path& store_dir);

}  // namespace wispen::morvellanobserve::rulestore::internal
