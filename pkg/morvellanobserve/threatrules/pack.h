// Rule packs: a directory tree (the rule store, a directory named by the
// user, or the embedded baseline) of rule, catalog and predicates files,
// loaded into validated rules plus the files set aside for needing a newer
// engine (skipped) and, in store mode, the rule files that do not load.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/threatrules/rule.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::threatrules {

// Pack files above this size are refused when read.
inline constexpr uint64_t kPackFileMaxBytes = 4 << 20;

struct PackFile {
  std::string path;  // relative to the pack root, "/" separators
  FileKind kind = FileKind::kNone;
  std::string data;
};

struct SkippedRule {
  std::string path;
  UnsupportedSpecError err;
  std::string String() const { return path + ": " + err.Message(); }
};

struct InvalidRule {
  std::string path;
  Error err;
  std::string String() const { return err.Message(); }
};

struct Pack {
  std::vector<std::shared_ptr<Rule>> rules;
  std::shared_ptr<const Library> library;
  std::vector<SkippedRule> skipped;
  std::vector<InvalidRule> invalid;
};

// The id a rule file counts under in the store: its head's id when valid,
// else its file name less ".rule.yaml".
std::string StoreRuleID(const PackFile& file);

// The pack files below `root`, sorted by relative path. Directories (other
// than the root) whose names begin with "." are not entered; a missing or
// unreadable root, or a file that cannot be read, is an error.
Result<std::vector<PackFile>> ReadPackDir(const std::filesystem::path& root);

// Strict load of a directory named by the user.
Result<Pack> LoadPackDir(const std::filesystem::path& dir);
// Store-mode load: bad or duplicate rule files go to `invalid`.
Result<Pack> LoadStoreDir(const std::filesystem::path& dir);
// Strict load of in-memory files with paths left relative (the baseline).
Result<Pack> LoadPackFiles(std::vector<PackFile> files);

}  // namespace wispen::morvellanobserve::threatrules
