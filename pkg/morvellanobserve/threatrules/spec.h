// Rule pack file kinds, the head read from a file before it is decoded in
// full, the rule-language spec versions and the engine's highest supported
// version, and the error that marks a file as needing a newer engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::threatrules {

// The highest rule spec this engine reads.
inline constexpr std::string_view kMaxSpec = "threat-rules/v2.3";
// Ids of rules, catalogs and libraries.
inline constexpr std::string_view kIDPattern = "^[a-z0-9][a-z0-9-]*$";

// Identity of every UnsupportedSpecError turned into an Error.
inline constexpr errors::Sentinel ErrUnsupportedSpec{"needs a newer rule spec"};

enum class FileKind : int { kNone = 0, kRule = 1, kCatalog = 2, kPredicates = 3 };

// ".rule.yaml", ".catalog.yaml", ".predicates.yaml"; empty for kNone.
std::string_view Suffix(FileKind kind);
// "rule", "catalog", "library".
std::string_view KindWord(FileKind kind);
bool Definitions(FileKind kind);

// True when `id` matches kIDPattern.
bool ValidID(std::string_view id);

struct SpecVersion {
  int64_t major = 1;
  int64_t minor = 0;
  bool NewerThan(const SpecVersion& o) const {
    return major > o.major || (major == o.major && minor > o.minor);
  }
  std::string String() const;
};

// Empty gives 1.0. Errors: "spec %q must look like %q", "spec %q: %w".
Result<SpecVersion> ParseSpec(std::string_view spec);
SpecVersion MaxSpecVersion();

// A file that needs a newer engine.
struct UnsupportedSpecError {
  std::string rule_id;
  std::string required;
  std::string definitions;  // "library egress"; set for definitions files only
  std::string predicate;
  std::string source;
  std::string Message() const;
  // The error form (identity ErrUnsupportedSpec, text Message()).
  Error ToError() const;
};

// A parse error of the spec (unchanged), an UnsupportedSpecError for a spec
// newer than kMaxSpec (in `unsupported` when given), or nothing.
Status CheckSpecSupported(std::string_view rule_id, std::string_view spec,
                          std::optional<UnsupportedSpecError>* unsupported = nullptr);

// The kind of a pack path, or kNone: the path is split at "/" and "\";
// an element "__MACOSX" or beginning "._" makes it no pack file.
FileKind PackFileKind(std::string_view path);

struct Head {
  FileKind kind = FileKind::kNone;
  std::string name;
  std::string spec;

  // An UnsupportedSpecError when the spec parses and is newer than kMaxSpec.
  std::optional<UnsupportedSpecError> Unsupported() const;
  // "catalog credential-stores", "library (no name)".
  std::string String() const;
  // The store file name of a definitions file ("egress.predicates.yaml").
  Result<std::string> StoreName() const;
};

// The head of a file: kind from the path's suffix, then the top-level
// `id`, `catalog`, `library` and `spec` texts read leniently. A YAML error is
// returned beside whatever head could be filled.
std::pair<Head, std::optional<Error>> ReadHead(std::string_view path, std::string_view data);

// "%q" of fmt: the text in double quotes with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace wispen::morvellanobserve::threatrules
