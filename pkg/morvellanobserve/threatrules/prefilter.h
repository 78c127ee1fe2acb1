// Prefiltered `matches`: each constant pattern gets a literal prefilter (the
// literals, in canonical case, that every match must contain), all cached
// patterns' literals are numbered into one atom table read by one automaton
// per text, and a pattern's expression runs only on texts whose atoms allow
// a match, once per text and event variant. Results equal the plain
// `matches` on every text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/cel.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/threatrules/env.h"

namespace wispen::morvellanobserve::threatrules {

// A node of a literal prefilter.
struct Prefilter {
  enum Op : int { kAll = 0, kAtom = 1, kAnd = 2, kOr = 3 };
  int op = kAll;
  std::string atom;  // kAtom: a literal in canonical form
  uint32_t id = 0;   // the atom's number (position in the atom table + 1); 0 unset
  std::vector<Prefilter> subs;
};

// The literal prefilter of a pattern (RE2 syntax, Perl flags), or the parse
// error. A root of kAll constrains nothing.
Result<Prefilter> CompilePrefilter(std::string_view pattern);

// The canonical form atoms are matched in: ASCII letters upper-cased, other
// characters the smallest of their simple case-folding orbit.
std::string CanonText(std::string_view text);

// A byte automaton over canonical literals; lower-case ASCII reads as its
// upper-case form. Read sets bit k for every literal k found and allocates
// nothing; in byte mode it stops at the first byte of 0x80 or above and
// returns false.
class LiteralAutomaton : public AtomAutomaton {
 public:
  explicit LiteralAutomaton(const std::vector<std::string>& literals);
  size_t AtomCount() const override { return n_; }
  bool Read(std::string_view text, bool byte_mode, std::span<uint64_t> present) const override;

 private:
  size_t n_ = 0;
  size_t classes_ = 1;
  uint8_t cls_[256] = {};
  std::vector<int32_t> delta_;      // states x classes
  std::vector<uint32_t> out_start_;  // per state, into outs_ (one past the end at state+1)
  std::vector<uint32_t> outs_;
};

// Pattern cache and atom table capacities.
inline constexpr size_t kPatternCacheCapacity = 8192;
inline constexpr size_t kAtomTableCapacity = 32768;

// The current automaton over the atom table, rebuilt when enough new atoms
// were numbered since the last build (at least max(32, N / 8)).
std::shared_ptr<const AtomAutomaton> AtomsFor();

// The compiler of constant `matches` patterns for program building: with the
// default engine, a matcher that consults the text's atoms first; with a
// replaced engine, that engine's matcher as it is.
Result<cel::RegexMatcher> PrefilteredPattern(std::string_view pattern);

// The event activation an evaluation runs on, for the prefiltered matcher;
// set for the duration of one evaluation on this thread.
class ActivationScope {
 public:
  explicit ActivationScope(const cel::Activation& activation);
  ~ActivationScope();
  ActivationScope(const ActivationScope&) = delete;
  ActivationScope& operator=(const ActivationScope&) = delete;

 private:
  const EventActivation* prev_;
};

// How many patterns the cache holds and atoms the table holds (tests).
size_t CachedPatternCount();
size_t AtomTableSize();

}  // namespace wispen::morvellanobserve::threatrules
