// The excerpt scan plan: which patterns of the installed threat rules test
// which long text field, written by the rule store as a sealed JSON file and
// read by every writer that cuts long texts. Depends only on lib/ layers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::textscan {

inline constexpr int64_t kPlanVersion = 1;
inline constexpr int64_t kMaxPlanBytes = 4194304;
inline constexpr std::string_view kPlanFileName = ".excerpt-plan-2.json";
inline constexpr std::string_view kCompatPlanFileName = ".excerpt-plan.json";

// A rule's text test: exactly one of a pattern index, a conjunction or a
// disjunction.
struct Cond {
  std::optional<int64_t> p{};
  std::vector<Cond> and_{};
  std::vector<Cond> or_{};
  // Pattern indexes in range and exactly one member set.
  Status check(size_t patterns) const;
};

struct PlanRule {
  std::string id;
  Cond when;
};

// Absent lists are kept apart from empty ones: they are written as null.
struct PlanField {
  std::optional<std::vector<std::string>> patterns;
  std::optional<std::vector<PlanRule>> rules;
};

struct Plan {
  int64_t version = 0;
  std::string digest;
  std::string engine_spec;
  // nullopt for a field written as null.
  std::optional<std::map<std::string, std::optional<PlanField>>> fields;

  // Sets the version to 1 and the digest to the plan's own.
  void Seal();
  // "sha256:" and the SHA-256 of the compact JSON of version, engine_spec
  // and fields.
  std::string ComputeDigest() const;
  // The digest without "sha256:", at most 12 characters: the plan's label.
  std::string Short() const;
  // The file bytes: two-space indent, one final line feed.
  std::string Encode() const;
};

// A checked plan from file bytes, or "excerpt plan: <reason>". Patterns are
// checked by the caller that compiles them.
errors::Result<Plan> ParsePlan(std::string_view bytes);

// Reads and checks a plan file: a regular file of at most 4 MiB, opened
// without following a final link. A missing file gives sys::ErrNotExist.
errors::Result<Plan> ReadPlanFile(const std::filesystem::path& path);

// ".excerpt-plan.json" beside a ".excerpt-plan-2.json" path; "" otherwise.
std::string CompatPlanFor(const std::string& plan_path);

// The plan used when no usable plan file exists; parsed once.
const Plan& BuiltinPlan();

}  // namespace wispen::morvellanobserve::textscan
