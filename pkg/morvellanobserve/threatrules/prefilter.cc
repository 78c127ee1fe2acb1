#include "pkg/morvellanobserve/threatrules/prefilter.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/regex/regex.h"
#include "lib/regex/syntax.h"
#include "lib/unicode/unicode.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

namespace syn = regex::syntax;

// Exact sets hold at most this many strings before they turn into atoms.
constexpr size_t kMaxExact = 16;
// Classes of at most this many characters are read as alternatives.
constexpr uint64_t kMaxClassRunes = 8;

Prefilter All() { return Prefilter{}; }

bool IsAll(const Prefilter& p) { return p.op == Prefilter::kAll; }

Prefilter AndOf(std::vector<Prefilter> parts) {
  Prefilter out;
  out.op = Prefilter::kAnd;
  for (auto& p : parts) {
    if (IsAll(p)) continue;
    if (p.op == Prefilter::kAnd) {
      for (auto& s : p.subs) out.subs.push_back(std::move(s));
    } else {
      out.subs.push_back(std::move(p));
    }
  }
  if (out.subs.empty()) return All();
  if (out.subs.size() == 1) return std::move(out.subs.front());
  return out;
}

Prefilter OrOf(std::vector<Prefilter> parts) {
  Prefilter out;
  out.op = Prefilter::kOr;
  for (auto& p : parts) {
    if (IsAll(p)) return All();
    if (p.op == Prefilter::kOr) {
      for (auto& s : p.subs) out.subs.push_back(std::move(s));
    } else {
      out.subs.push_back(std::move(p));
    }
  }
  if (out.subs.size() == 1) return std::move(out.subs.front());
  return out;  // an OR without subs matches nothing
}

struct Info {
  bool exact_ok = false;
  std::set<std::string> exact;
  Prefilter match;  // when !exact_ok
};

Info Exact(std::set<std::string> s) { return Info{true, std::move(s), {}}; }
Info Matching(Prefilter p) { return Info{false, {}, std::move(p)}; }

Prefilter ToMatch(const Info& in) {
  if (!in.exact_ok) return in.match;
  std::vector<Prefilter> atoms;
  for (const auto& s : in.exact) {
    if (s.empty()) return All();
    Prefilter a;
    a.op = Prefilter::kAtom;
    a.atom = s;
    atoms.push_back(std::move(a));
  }
  return OrOf(std::move(atoms));
}

std::string CanonRunes(const std::vector<char32_t>& runes) {
  std::string out;
  for (char32_t r : runes) unicode::AppendRune(out, unicode::CanonRune(r));
  return out;
}

Info Analyze(const syn::Regexp& re, int depth) {
  if (depth > 200) return Matching(All());
  switch (re.op) {
    case syn::Op::kNoMatch: return Exact({});
    case syn::Op::kEmptyMatch:
    case syn::Op::kBeginLine:
    case syn::Op::kEndLine:
    case syn::Op::kBeginText:
    case syn::Op::kEndText:
    case syn::Op::kWordBoundary:
    case syn::Op::kNoWordBoundary: return Exact({""});
    case syn::Op::kLiteral: return Exact({CanonRunes(re.rune)});
    case syn::Op::kCharClass: {
      uint64_t count = 0;
      for (size_t i = 0; i + 1 < re.rune.size(); i += 2) count += uint64_t(re.rune[i + 1]) - re.rune[i] + 1;
      if (count == 0) return Exact({});
      if (count > kMaxClassRunes) return Matching(All());
      std::set<std::string> out;
      for (size_t i = 0; i + 1 < re.rune.size(); i += 2)
        for (char32_t r = re.rune[i]; r <= re.rune[i + 1]; ++r) out.insert(CanonRunes({r}));
      return Exact(std::move(out));
    }
    case syn::Op::kAnyChar:
    case syn::Op::kAnyCharNotNL: return Matching(All());
    case syn::Op::kCapture: return re.sub.empty() ? Exact({""}) : Analyze(*re.sub[0], depth + 1);
    case syn::Op::kStar: return Matching(All());
    case syn::Op::kQuest: {
      if (re.sub.empty()) return Exact({""});
      Info s = Analyze(*re.sub[0], depth + 1);
      if (s.exact_ok && s.exact.size() + 1 <= kMaxExact) {
        s.exact.insert("");
        return s;
      }
      return Matching(All());
    }
    case syn::Op::kPlus:
      return re.sub.empty() ? Exact({""}) : Matching(ToMatch(Analyze(*re.sub[0], depth + 1)));
    case syn::Op::kRepeat:
      if (re.min < 1 || re.sub.empty()) return Matching(All());
      return Matching(ToMatch(Analyze(*re.sub[0], depth + 1)));
    case syn::Op::kConcat: {
      std::vector<Prefilter> parts;
      Info run = Exact({""});
      for (const auto& sub : re.sub) {
        Info s = Analyze(*sub, depth + 1);
        if (s.exact_ok && run.exact_ok && run.exact.size() * s.exact.size() <= kMaxExact) {
          std::set<std::string> cross;
          for (const auto& a : run.exact)
            for (const auto& b : s.exact) cross.insert(a + b);
          run.exact = std::move(cross);
          continue;
        }
        parts.push_back(ToMatch(run));
        if (s.exact_ok) {
          run = std::move(s);
        } else {
          parts.push_back(std::move(s.match));
          run = Exact({""});
        }
      }
      if (parts.empty()) return run;
      parts.push_back(ToMatch(run));
      return Matching(AndOf(std::move(parts)));
    }
    case syn::Op::kAlternate: {
      std::vector<Info> subs;
      bool exact = true;
      size_t total = 0;
      for (const auto& sub : re.sub) {
        subs.push_back(Analyze(*sub, depth + 1));
        exact = exact && subs.back().exact_ok;
        total += subs.back().exact.size();
      }
      if (exact && total <= kMaxExact) {
        std::set<std::string> out;
        for (auto& s : subs) out.insert(s.exact.begin(), s.exact.end());
        return Exact(std::move(out));
      }
      std::vector<Prefilter> parts;
      for (auto& s : subs) parts.push_back(ToMatch(s));
      return Matching(OrOf(std::move(parts)));
    }
  }
  return Matching(All());
}

// ---------------------------------------------------------------------------
// Pattern cache, atom table and automaton.

struct PatternRecord {
  regex::Regex re;
  std::optional<Prefilter> pf;
};

struct Tables {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const PatternRecord>> patterns;
  std::vector<std::string> atoms;
  std::unordered_map<std::string, uint32_t> atom_ids;
  std::atomic<uint32_t> count{0};
  std::atomic<std::shared_ptr<const LiteralAutomaton>> automaton;
};

Tables& T() {
  static Tables t;
  return t;
}

void NumberAtoms(Tables& t, Prefilter& node) {
  if (node.op == Prefilter::kAtom) {
    auto it = t.atom_ids.find(node.atom);
    if (it != t.atom_ids.end()) {
      node.id = it->second;
    } else if (t.atoms.size() < kAtomTableCapacity) {
      t.atoms.push_back(node.atom);
      node.id = static_cast<uint32_t>(t.atoms.size());
      t.atom_ids.emplace(node.atom, node.id);
      t.count.store(node.id, std::memory_order_release);
    } else {
      node.id = 0;
    }
  }
  for (auto& s : node.subs) NumberAtoms(t, s);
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
    auto pf = CompilePrefilter(pattern);
    if (pf) {
      rec = std::make_shared<PatternRecord>(PatternRecord{std::move(*re), std::nullopt});
      if (!IsAll(*pf)) rec->pf = std::move(*pf);
    }
  }
  std::lock_guard lock(t.mu);
  if (auto it = t.patterns.find(key); it != t.patterns.end()) return it->second;
  if (t.patterns.size() >= kPatternCacheCapacity) return rec;
  if (rec && rec->pf) NumberAtoms(t, *rec->pf);
  t.patterns.emplace(key, rec);
  return rec;
}

// The atoms of one text when no event activation keeps them: every atom is
// answered by a substring test of the canonical form.
struct LooseAtoms {
  std::string_view text;
  std::optional<std::string> canon;
  const std::string& Canon() {
    if (!canon) canon = CanonText(text);
    return *canon;
  }
};

bool HoldsAtom(const Prefilter& node, const TextAtoms* atoms, LooseAtoms& loose) {
  if (atoms) {
    size_t n = atoms->automaton ? atoms->automaton->AtomCount() : 0;
    if (node.id != 0 && node.id <= n) {
      size_t k = node.id - 1;
      return (atoms->present[k / 64] >> (k % 64)) & 1;
    }
    if (!atoms->canon_ok) {
      atoms->canon = CanonText(atoms->text);
      atoms->canon_ok = true;
    }
    return atoms->canon.find(node.atom) != std::string::npos;
  }
  return loose.Canon().find(node.atom) != std::string::npos;
}

bool Holds(const Prefilter& node, const TextAtoms* atoms, LooseAtoms& loose) {
  switch (node.op) {
    case Prefilter::kAtom: return HoldsAtom(node, atoms, loose);
    case Prefilter::kAnd:
      for (const auto& s : node.subs)
        if (!Holds(s, atoms, loose)) return false;
      return true;
    case Prefilter::kOr:
      for (const auto& s : node.subs)
        if (Holds(s, atoms, loose)) return true;
      return false;
    default: return true;
  }
}

thread_local const EventActivation* current_activation = nullptr;

}  // namespace

Result<Prefilter> CompilePrefilter(std::string_view pattern) {
  auto tree = syn::Parse(pattern, syn::kPerl);
  if (!tree) return tree.error();
  return ToMatch(Analyze(**tree, 0));
}

std::string CanonText(std::string_view text) { return unicode::CanonString(text); }

LiteralAutomaton::LiteralAutomaton(const std::vector<std::string>& literals) : n_(literals.size()) {
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; };
  // Byte classes: one per byte that occurs in a literal, class 0 for the rest.
  for (const auto& lit : literals)
    for (unsigned char c : lit)
      if (cls_[fold(c)] == 0) cls_[fold(c)] = static_cast<uint8_t>(classes_ < 255 ? classes_++ : 0);
  for (int c = 'a'; c <= 'z'; ++c) cls_[c] = cls_[c - 32];
  // The trie.
  std::vector<std::vector<int32_t>> go(1, std::vector<int32_t>(classes_, -1));
  std::vector<std::vector<uint32_t>> out(1);
  for (size_t k = 0; k < literals.size(); ++k) {
    int32_t s = 0;
    for (unsigned char c : literals[k]) {
      uint8_t x = cls_[fold(c)];
      if (go[static_cast<size_t>(s)][x] < 0) {
        go[static_cast<size_t>(s)][x] = static_cast<int32_t>(go.size());
        go.emplace_back(classes_, -1);
        out.emplace_back();
      }
      s = go[static_cast<size_t>(s)][x];
    }
    out[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(k));
  }
  // Bytes past the 254th distinct one share class 0 with every other byte:
  // that can only add literals reported present, never lose one, and the
  // expression itself always confirms.
  std::vector<int32_t> fail(go.size(), 0);
  std::deque<int32_t> queue;
  for (size_t x = 0; x < classes_; ++x) {
    int32_t t = go[0][x];
    if (t < 0) {
      go[0][x] = 0;
    } else {
      fail[static_cast<size_t>(t)] = 0;
      queue.push_back(t);
    }
  }
  std::vector<std::vector<uint32_t>> all_out = out;
  while (!queue.empty()) {
    int32_t s = queue.front();
    queue.pop_front();
    auto& merged = all_out[static_cast<size_t>(s)];
    const auto& inherited = all_out[static_cast<size_t>(fail[static_cast<size_t>(s)])];
    merged.insert(merged.end(), inherited.begin(), inherited.end());
    for (size_t x = 0; x < classes_; ++x) {
      int32_t t = go[static_cast<size_t>(s)][x];
      if (t < 0) {
        go[static_cast<size_t>(s)][x] = go[static_cast<size_t>(fail[static_cast<size_t>(s)])][x];
      } else {
        fail[static_cast<size_t>(t)] = go[static_cast<size_t>(fail[static_cast<size_t>(s)])][x];
        queue.push_back(t);
      }
    }
  }
  delta_.resize(go.size() * classes_);
  for (size_t s = 0; s < go.size(); ++s)
    for (size_t x = 0; x < classes_; ++x) delta_[s * classes_ + x] = go[s][x];
  out_start_.resize(go.size() + 1);
  for (size_t s = 0; s < go.size(); ++s) {
    out_start_[s] = static_cast<uint32_t>(outs_.size());
    outs_.insert(outs_.end(), all_out[s].begin(), all_out[s].end());
  }
  out_start_[go.size()] = static_cast<uint32_t>(outs_.size());
}

bool LiteralAutomaton::Read(std::string_view text, bool byte_mode, std::span<uint64_t> present) const {
  size_t s = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (byte_mode && c >= 0x80) return false;
    s = static_cast<size_t>(delta_[s * classes_ + cls_[c]]);
    for (uint32_t i = out_start_[s]; i < out_start_[s + 1]; ++i) {
      uint32_t k = outs_[i];
      if (k / 64 < present.size()) present[k / 64] |= uint64_t{1} << (k % 64);
    }
  }
  return true;
}

std::shared_ptr<const AtomAutomaton> AtomsFor() {
  Tables& t = T();
  auto current = t.automaton.load(std::memory_order_acquire);
  uint32_t count = t.count.load(std::memory_order_acquire);
  auto fresh = [](size_t have, size_t n) { return have - n < std::max<size_t>(32, n / 8); };
  if (current && fresh(count, current->AtomCount())) return current;
  std::lock_guard lock(t.mu);
  current = t.automaton.load(std::memory_order_acquire);
  if (current && fresh(t.atoms.size(), current->AtomCount())) return current;
  auto built = std::make_shared<const LiteralAutomaton>(t.atoms);
  t.automaton.store(built, std::memory_order_release);
  return built;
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
    LooseAtoms loose{text, std::nullopt};
    if (rec->pf && !Holds(*rec->pf, atoms, loose)) return false;
    if (!atoms) return rec->re.MatchString(text);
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

std::optional<std::string> DefaultCanon(std::string_view text) { return CanonText(text); }

size_t CachedPatternCount() {
  std::lock_guard lock(T().mu);
  return T().patterns.size();
}

size_t AtomTableSize() {
  std::lock_guard lock(T().mu);
  return T().atoms.size();
}

}  // namespace wispen::morvellanobserve::threatrules
