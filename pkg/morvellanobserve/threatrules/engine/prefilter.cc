#include "pkg/morvellanobserve/threatrules/engine/prefilter.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/textscan/prefilter.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

using textscan::Op;
using textscan::PrefilterPtr;

// ---------------------------------------------------------------------------
// Pattern cache, atom table and automaton.

struct PatternRecord {
  regex::Regex re;
  PrefilterPtr pf;  // numbered in the atom table; null when it constrains nothing
};

struct Tables {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const PatternRecord>> patterns;
  std::vector<std::string> atoms;
  std::unordered_map<std::string, uint32_t> atom_ids;
  std::atomic<uint32_t> count{0};
  std::atomic<std::shared_ptr<const LiteralAutomaton>> automaton;
  // Bumped (under `mu`) each time `automaton` is replaced, so that a thread
  // can tell that the automaton it keeps is still the current one without
  // loading the shared pointer, which every evaluating thread would
  // contend for.
  std::atomic<uint64_t> generation{0};
};

Tables& T() {
  static Tables t;
  return t;
}

// The atom's number in the table, numbering it when it is new and the table
// has room; 0 past the capacity.
uint32_t AtomId(Tables& t, const std::string& atom) {
  if (auto it = t.atom_ids.find(atom); it != t.atom_ids.end()) return it->second;
  if (t.atoms.size() >= kAtomTableCapacity) return 0;
  t.atoms.push_back(atom);
  auto id = static_cast<uint32_t>(t.atoms.size());
  t.atom_ids.emplace(atom, id);
  t.count.store(id, std::memory_order_release);
  return id;
}

// The compiled pattern record, or null for a pattern that does not compile.
std::shared_ptr<const PatternRecord> CompiledPattern(std::string_view pattern) {
  Tables& t = T();
  std::string key(pattern);
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.patterns.find(key); it != t.patterns.end()) return it->second;
  }
  std::shared_ptr<PatternRecord> rec;
  if (auto re = regex::Regex::Compile(pattern)) {
    auto pf = textscan::CompilePrefilter(pattern);
    if (pf) {
      rec = std::make_shared<PatternRecord>(PatternRecord{std::move(*re), nullptr});
      if ((*pf)->op != Op::kAny) rec->pf = std::move(*pf);
    }
  }
  std::lock_guard lock(t.mu);
  if (auto it = t.patterns.find(key); it != t.patterns.end()) return it->second;
  if (t.patterns.size() >= kPatternCacheCapacity) return rec;
  if (rec && rec->pf)
    rec->pf = textscan::Numbered(rec->pf, [&t](const std::string& atom) { return AtomId(t, atom); });
  t.patterns.emplace(key, rec);
  return rec;
}

// Whether the tree passes on a text whose atoms the activation keeps: an atom
// the automaton knows is its bit, any other a substring test of the text's
// canonical form (made once, on first need).
bool Holds(const textscan::Prefilter& node, const TextAtoms& atoms) {
  switch (node.op) {
    case Op::kAtom: {
      size_t n = atoms.automaton ? atoms.automaton->AtomCount() : 0;
      if (node.id != 0 && node.id <= n) {
        size_t k = node.id - 1;
        return (atoms.present[k / 64] >> (k % 64)) & 1;
      }
      if (!atoms.canon_ok) {
        atoms.canon = textscan::Canon(atoms.text);
        atoms.canon_ok = true;
      }
      return atoms.canon.find(node.atom) != std::string::npos;
    }
    case Op::kAnd:
      for (const auto& s : node.subs)
        if (!Holds(*s, atoms)) return false;
      return true;
    case Op::kOr:
      for (const auto& s : node.subs)
        if (Holds(*s, atoms)) return true;
      return false;
    case Op::kAny: return true;
  }
  return true;
}

thread_local const EventActivation* current_activation = nullptr;

}  // namespace

std::shared_ptr<const AtomAutomaton> AtomsFor() {
  Tables& t = T();
  // This thread's copy of the current automaton and the generation it was
  // current in, made on the thread's first call so that every thread the
  // program starts does not carry it.
  struct Kept {
    std::shared_ptr<const LiteralAutomaton> automaton;
    uint64_t generation = 0;
  };
  thread_local std::unique_ptr<Kept> kept_of_thread;
  if (!kept_of_thread) kept_of_thread = std::make_unique<Kept>();
  std::shared_ptr<const LiteralAutomaton>& kept = kept_of_thread->automaton;
  uint64_t& kept_generation = kept_of_thread->generation;
  auto fresh = [](size_t have, size_t n) { return have - n < std::max<size_t>(32, n / 8); };
  const uint64_t generation = t.generation.load(std::memory_order_acquire);
  uint32_t count = t.count.load(std::memory_order_acquire);
  if (kept && kept_generation == generation && fresh(count, kept->AtomCount())) return kept;
  auto current = t.automaton.load(std::memory_order_acquire);
  if (current && fresh(count, current->AtomCount())) return current;
  std::lock_guard lock(t.mu);
  current = t.automaton.load(std::memory_order_acquire);
  if (!current || !fresh(t.atoms.size(), current->AtomCount())) {
    current = std::make_shared<const LiteralAutomaton>(t.atoms);
    t.automaton.store(current, std::memory_order_release);
    t.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  kept = current;
  kept_generation = t.generation.load(std::memory_order_acquire);
  return current;
}

Result<cel::RegexMatcher> PrefilteredPattern(std::string_view pattern) {
  using Fn = Result<cel::RegexMatcher> (*)(std::string_view);
  const Fn* target = CompilePattern.target<Fn>();
  if (!target || *target != &DefaultCompilePattern) return CompilePattern(pattern);
  auto rec = CompiledPattern(pattern);
  // A pattern that does not compile is left to the standard engine, which
  // reports its own error.
  if (!rec) return CompilePattern(pattern);
  return cel::RegexMatcher([rec](std::string_view text) {
    const TextAtoms* atoms = current_activation ? current_activation->AtomsOf(text) : nullptr;
    if (!atoms) {
      if (rec->pf && !rec->pf->HoldsIn(textscan::Canon(text))) return false;
      return rec->re.MatchString(text);
    }
    if (rec->pf && !Holds(*rec->pf, *atoms)) return false;
    for (const auto& [who, matched] : atoms->ran)
      if (who == rec.get()) return matched;
    bool matched = rec->re.MatchString(text);
    atoms->ran.emplace_back(rec.get(), matched);
    return matched;
  });
}

ActivationScope::ActivationScope(const cel::Activation& activation) : prev_(current_activation) {
  current_activation = dynamic_cast<const EventActivation*>(&activation);
}

ActivationScope::~ActivationScope() { current_activation = prev_; }

std::shared_ptr<const AtomAutomaton> DefaultCurrentAtoms() { return AtomsFor(); }

std::optional<std::string> DefaultCanon(std::string_view text) { return textscan::Canon(text); }

size_t CachedPatternCount() {
  std::lock_guard lock(T().mu);
  return T().patterns.size();
}

size_t AtomTableSize() {
  std::lock_guard lock(T().mu);
  return T().atoms.size();
}

}  // namespace wispen::morvellanobserve::threatrules
