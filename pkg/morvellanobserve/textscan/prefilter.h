// The pattern prefilter: a regular expression reduced to a tree of canonical
// literals (atoms) that every match must contain, so that a text can be
// ruled out by literal search before the expression runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/regex/syntax.h"
#include "pkg/morvellanobserve/textscan/automaton.h"

namespace wispen::morvellanobserve::textscan {

enum class Op : uint8_t {
  kAny = 0,   // no constraint: every text passes
  kAtom = 1,  // the text must contain `atom`
  kAnd = 2,   // every sub-node must pass
  kOr = 3,    // at least one sub-node must pass
};

struct Prefilter;
using PrefilterPtr = std::shared_ptr<const Prefilter>;

// One node. A built tree holds no kAnd or kOr with fewer than two operands,
// no kAnd directly in kAnd nor kOr directly in kOr, and kAny only as the
// whole tree.
struct Prefilter {
  Op op = Op::kAny;
  std::string atom;  // the canonical literal of a kAtom node
  uint32_t id = 0;   // 1-based atom number in a bit set; 0 when unnumbered
  std::vector<PrefilterPtr> subs;

  // Whether the tree passes on a text already in canonical form.
  bool HoldsIn(std::string_view canonical) const;
  // Appends every atom of the tree that `list` lacks, depth first in
  // sub-node order, and returns the list.
  std::vector<std::string> Atoms(std::vector<std::string> list = {}) const;
};

// The shared node that stands for no constraint.
PrefilterPtr AnyPrefilter();

// The prefilter of a pattern (RE2 syntax, Perl flags), or the parse error
// unchanged. Atoms are left unnumbered.
errors::Result<PrefilterPtr> CompilePrefilter(std::string_view pattern);

// A copy of the tree, same shape and atoms, whose atom nodes carry
// `id_of(atom)` as their number (other nodes 0); the shared kAny node is
// returned as it is. Callers with an atom table of their own number with it.
PrefilterPtr Numbered(const PrefilterPtr& pf, const std::function<uint32_t(const std::string&)>& id_of);

namespace detail {

// The analysis of one parse-tree node: either `exact` (the node matches
// exactly one of these canonical strings) or `pf`, a necessary condition.
struct PfInfo {
  bool is_exact = false;
  std::set<std::string> exact;
  PrefilterPtr pf;
};

PfInfo analyze(const regex::syntax::Regexp& re);
// The prefilter an analysis stands for.
PrefilterPtr match(const PfInfo& info);
// The analysis of a concatenation of `subs`.
PfInfo concat(const std::vector<std::unique_ptr<regex::syntax::Regexp>>& subs);
// A copy of the tree whose atoms carry their 1-based position in `Atoms`
// (one number per distinct atom text).
PrefilterPtr numberLocally(const PrefilterPtr& pf);
// A numbered tree evaluated against a bit set of atom numbers (bit id - 1).
bool holdsBits(const Prefilter& pf, std::span<const uint64_t> bits);

}  // namespace detail

}  // namespace wispen::morvellanobserve::textscan
