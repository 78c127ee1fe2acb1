// The rule store: the directory of installed rule and definitions files,
// and the baseline pack built into the executable. Decides which rules are
// active (store rules, then baseline rules the store does not replace by
// id). Knows nothing of modes or configuration: every operation takes the
// store directory.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"
#include "pkg/morvellanobserve/textscan/plan.h"
#include "pkg/morvellanobserve/threatrules/pack.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::rulestore {

namespace fs = std::filesystem;

// "store" or "baseline".
using Source = std::string;
inline constexpr std::string_view kSourceStore = "store";
inline constexpr std::string_view kSourceBaseline = "baseline";

struct LoadedRule {
  std::shared_ptr<threatrules::Rule> rule;
  Source source;
};

struct Active {
  std::vector<LoadedRule> rules;
  std::vector<threatrules::SkippedRule> skipped;
  std::vector<threatrules::InvalidRule> invalid;
};

// The files of the embedded baseline pack, under the directory "baseline/".
std::vector<threatrules::PackFile> BaselineFiles();

// The baseline's rules, loaded once per process (strictly); the same
// outcome every call. Errors: "baseline: %w", "baseline: %s".
Result<std::vector<std::shared_ptr<threatrules::Rule>>> Baseline();
bool IsBaselineID(std::string_view id);

// With a rules directory: only its rules (strict load), source "store".
// Otherwise the store's rules (store mode; a missing directory is an empty
// store) followed by every baseline rule whose id no store rule has. Any
// error leaves the lists empty.
Result<Active> LoadActiveSkipping(const fs::path& store_dir, std::string_view rules_dir);

// Creates the store directory with its parents (mode 0755) and writes the
// excerpt plan of the active rules into it; errors "create rules store: %w"
// and those of WriteExcerptPlan.
Result<fs::path> EnsureStore(const fs::path& store_dir);

// One definitions file of the store as listed.
struct Definitions {
  std::string file;  // its store name, the name `rules remove` takes
  fs::path path;     // store directory joined with its relative path
  threatrules::Head head;
  std::vector<std::string> predicates;  // the predicates it provides, library order
};

// A stored definitions file: the file (relative path and bytes) and its head.
struct StoredDefinitions {
  threatrules::PackFile file;
  threatrules::Head head;
};

// What the store holds: store rule id to the rule file's relative path, and
// store name to the stored definitions.
struct StoreIndex {
  std::map<std::string, std::string> rules;
  std::map<std::string, StoredDefinitions> definitions;
};

// The store index. A missing directory is an empty index; other read errors
// are returned. A rule file counts under its store rule id (the first file in
// path order keeps a repeated id); a definitions file under its store name,
// or under its file's base name when no store name can be formed from its
// head (a later file with the same key replaces an earlier one).
Result<StoreIndex> ReadStore(const fs::path& store_dir);

// The predicate names each definitions file provides, keyed by the file's
// relative path, from one library built of all the given files (in the
// library's order, by name); the library's error when it does not build.
// Replaceable.
Result<std::map<std::string, std::vector<std::string>>> DefaultDefinitionPredicates(
    const std::vector<threatrules::PackFile>& files);
extern std::function<Result<std::map<std::string, std::vector<std::string>>>(
    const std::vector<threatrules::PackFile>&)>
    DefinitionPredicates;

// The store's catalog and predicates files sorted by store name. Errors: the
// index's, and "definitions: %w" when the library does not build.
Result<std::vector<Definitions>> ListDefinitions(const fs::path& store_dir);

// The plan of the store's active rules; "make the excerpt plan of %s: %w".
Result<textscan::Plan> ExcerptPlanOf(const fs::path& store_dir);

// Computes the plan of the active rules and writes it (WriteStorePlan).
Status WriteExcerptPlan(const fs::path& store_dir);

// After a change, with the error ExcerptPlanOf gave just before it: writes
// the plan when it can be made; ignores a plan that could not be made before
// either; returns the error when the change made the plan unmakeable (the
// caller then undoes the change).
Status Replan(const fs::path& store_dir, const std::optional<Error>& before);

// A copy of `plan` holding only the named fields, version 1, its own digest.
textscan::Plan OnlyFields(const textscan::Plan& plan, const std::vector<std::string>& names);

// Writes ".excerpt-plan-2.json" (the plan as given) and ".excerpt-plan.json"
// (only prompt.text, gen_ai.tool.call.result_text and
// gen_ai.tool.description, for older readers) into `dir`, each staged in its
// own temporary file (mode 0644) and both staged before either is renamed,
// the new file first. Errors "write the excerpt plan %s: %w" (the target);
// a failure removes the staged files.
Status WriteStorePlan(const fs::path& dir, const textscan::Plan& sealed);

// The pack at a path as the rules commands read it: a directory as a strict
// pack with its definitions; anything else as one rule file with no
// definitions, whatever its name (a file needing a newer engine is the
// pack's only skipped entry). Errors of the lookup, read and load unchanged.
Result<threatrules::Pack> LoadPackAt(const fs::path& path);

// One file written by an install.
struct Installed {
  std::string id;    // rule id, or the definitions' head name
  std::string path;  // full destination path
  bool definitions = false;
};

struct InstallOutcome {
  std::vector<Installed> installed;
  std::vector<threatrules::SkippedRule> skipped;
};

// Installs the rule and definitions files at `path` (a file or a pack
// directory) into the store after checking all of them: the definitions
// build into one library with the stored ones and pass its checks, every
// rule loads against that library and passes its fixtures, and no stored
// rule stops loading. Files needing a newer engine are skipped and
// reported. On error the store's files are as they were. Holds the store
// lock for the whole transaction.
Result<InstallOutcome> InstallFilesSkipping(const fs::path& store_dir, const fs::path& path,
                                            bool force);

// Removes a rule by id, or a definitions file by its store name (refused
// while a stored rule calls one of its predicates or the definitions left
// fail their checks); returns the removed file's full path. Holds the store
// lock for the whole transaction.
Result<std::string> Remove(const fs::path& store_dir, std::string_view name);

}  // namespace wispen::morvellanobserve::rulestore
