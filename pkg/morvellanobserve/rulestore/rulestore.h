// The rule store: the directory of installed rule and definitions files,
// and the baseline pack built into the executable. Decides which rules are
// active (store rules, then baseline rules the store does not replace by
// id). Knows nothing of modes or configuration: every operation takes the
// store directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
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

// The files of the embedded baseline pack. The pack's own rule texts are not
// carried yet, so it is empty.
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
// excerpt plan; errors "create rules store: %w" and those of
// WriteExcerptPlan.
Result<fs::path> EnsureStore(const fs::path& store_dir);

// One definitions file of the store as listed.
struct Definitions {
  std::string file;  // store name, what `rules remove` takes
  std::string path;  // full path
  threatrules::Head head;
  std::vector<std::string> predicates;
};

// The store's definitions files sorted by store name. Errors: read errors
// unchanged, "definitions: %w".
Result<std::vector<Definitions>> ListDefinitions(const fs::path& store_dir);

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
// directory) into the store after checking all of them (fixtures included);
// files needing a newer engine are skipped and reported. On error the store's
// files are as they were. Holds the store lock for the whole transaction.
Result<InstallOutcome> InstallFilesSkipping(const fs::path& store_dir, const fs::path& path, bool force);

// Removes a rule by id, or a definitions file by its store name; returns the
// removed file's full path. Holds the store lock for the whole transaction.
Result<std::string> Remove(const fs::path& store_dir, std::string_view name);

// ---- Excerpt plan of the store ----

// The excerpt plan of a list of active rules, sealed. Every store change
// computes its plan through this one call.
Result<textscan::Plan> ExcerptPlan(const std::vector<LoadedRule>& rules);

// A copy of the plan with only the named fields (those it has), sealed.
textscan::Plan OnlyFields(const textscan::Plan& plan, const std::vector<std::string>& names);

// Writes ".excerpt-plan-2.json" (the plan) and ".excerpt-plan.json" (the plan
// restricted to the three fields older readers know) into the store
// directory: both staged first, then renamed, the new file first. Errors:
// "write the excerpt plan %s: %w".
Status WriteStorePlan(const fs::path& store_dir, const textscan::Plan& plan);

// The plan of the store's active rules; "make the excerpt plan of %s: %w".
Result<textscan::Plan> ExcerptPlanOf(const fs::path& store_dir);
// Computes the plan of the active rules and writes it.
Status WriteExcerptPlan(const fs::path& store_dir);
// After a change: writes the plan when it can be made; when it cannot, the
// failure counts only when the plan could be made before the change
// (`before` is the error ExcerptPlanOf gave then).
Status Replan(const fs::path& store_dir, const std::optional<Error>& before);

// The pack at a path as the rules commands read it: a directory as a strict
// pack with its definitions; anything else as one rule file with no
// definitions, whatever its name (a file needing a newer engine is the
// pack's only skipped entry). Errors of the lookup, read and load unchanged.
Result<threatrules::Pack> LoadPackAt(const fs::path& path);

// ---- Fixture conformance ----

// The outcome of one fixture of a rule.
struct FixtureResult {
  std::string rule_id;
  std::string fixture;
  std::string expected;
  std::string actual;  // "match", "no_match", or empty after a failure without a finding
  std::optional<Error> err;
  bool Passed() const { return !err && actual == expected; }
  // "%s/%s: error: %v" or "%s/%s: expected %s, got %s".
  std::string String() const;
};

// Validates, checks maturity, compiles and runs every fixture of the rule
// through a scan of that rule alone. Errors: "rule %q: %w", the maturity
// error, "rule %q: compile: %w".
Result<std::vector<FixtureResult>> CheckRule(const std::shared_ptr<threatrules::Rule>& rule);

}  // namespace wispen::morvellanobserve::rulestore
