// The untracked program of a rule condition: for conditions of a restricted
// shape, a second program without the cost limit and a static bound on the
// condition's cost per size class of the event, so that an event whose class
// provably stays within the limit runs without cost accounting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/cel/cel.h"
#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::threatrules {

struct Matcher;
class EventActivation;

// Whether an untracked program may be built for the checked expression: only
// the standard operators and text functions whose cost the bound covers, no
// comprehension that builds a list or map, and no record literal.
bool UntrackedShape(const cel::CheckedAst& ast);

class Untracked {
 public:
  static constexpr int kClasses = 1344;
  // Null when the shape does not allow it or the limit is too large to keep
  // bounds in 32 bits; an error when the program does not build.
  static Result<std::shared_ptr<const Untracked>> New(const cel::Env& env,
                                                      std::shared_ptr<const cel::CheckedAst> ast,
                                                      uint64_t limit);
  const cel::Program& prog() const { return prog_; }
  // The cost bound of a size class (limit + 1 for over the limit), computed
  // once per class.
  uint64_t Bound(int size_class) const;

 private:
  cel::Program prog_;
  std::shared_ptr<const cel::CheckedAst> ast_;
  uint64_t limit_ = 0;
  mutable std::array<std::atomic<uint32_t>, kClasses> cost_{};
};

// The largest value each size counter can have in a class, from its tiers.
std::array<uint64_t, 4> ClassSizes(int size_class);

// A static upper bound on the evaluator's cost units for the expression when
// texts are at most the counters' sizes and lists and maps at most theirs.
uint64_t EstimateCost(const cel::CheckedAst& ast, const std::array<uint64_t, 4>& sizes, uint64_t cap);

// The program a matcher runs on a variant: the untracked one when the
// variant's class is bounded within the limit, else the cost-limited one.
const cel::Program& ProgramFor(const Matcher& m, const EventActivation& activation);

}  // namespace wispen::morvellanobserve::threatrules
