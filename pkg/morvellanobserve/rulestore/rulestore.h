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
#include "pkg/morvellanobserve/threatrules/pack.h"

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

// Creates the store directory with its parents (mode 0755); errors
// "create rules store: %w".
Result<fs::path> EnsureStore(const fs::path& store_dir);

}  // namespace wispen::morvellanobserve::rulestore
