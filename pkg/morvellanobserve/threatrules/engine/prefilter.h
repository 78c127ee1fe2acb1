// Prefiltered `matches`: each constant pattern gets the text scanner's
// literal prefilter (the literals, in canonical case, that every match must
// contain), all cached patterns' literals are numbered into one atom table
// read by one automaton per text, and a pattern's expression runs only on
// texts whose atoms allow a match, once per text and event variant. Results
// equal the plain `matches` on every text.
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
#include "pkg/morvellanobserve/textscan/automaton.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"

namespace wispen::morvellanobserve::threatrules {

// The atom automaton of the rule engine: the shared literal automaton over
// canonical literals behind the engine's own interface. Read sets bit k for
// every literal k found (`present` holds at least ceil(AtomCount() / 64)
// words) and allocates nothing; in byte mode it stops at the first byte of
// 0x80 or above and returns false.
class LiteralAutomaton : public AtomAutomaton {
 public:
  explicit LiteralAutomaton(const std::vector<std::string>& literals)
      : automaton_(textscan::BuildAutomaton(literals)) {}
  size_t AtomCount() const override { return automaton_.N(); }
  bool Read(std::string_view text, bool byte_mode, std::span<uint64_t> present) const override {
    return automaton_.Read(text, byte_mode, present);
  }

 private:
  textscan::Automaton automaton_;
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
