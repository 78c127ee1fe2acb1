#include "lib/shell/brace.h"

#include <fmt/core.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace wispen::shell {
namespace {

// One byte of an unquoted literal (`structural` when it is not escaped) or
// one whole other part of the word.
struct Atom {
  char c = 0;
  bool structural = false;
  const Node* node = nullptr;
};

std::vector<Atom> Atoms(const Word& word) {
  std::vector<Atom> out;
  for (const Node* part : word.parts) {
    if (part->kind != Kind::kLit) {
      out.push_back({0, false, part});
      continue;
    }
    const std::string& v = static_cast<const Lit*>(part)->value;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out.push_back({v[i], false, nullptr});
        out.push_back({v[i + 1], false, nullptr});
        ++i;
      } else {
        out.push_back({v[i], true, nullptr});
      }
    }
  }
  return out;
}

struct Sequence {
  bool letters = false;
  int64_t from = 0, to = 0, step = 1;  // step > 0; direction from `from` to `to`
  int width = 0;                       // zero padding of numbers
  uint64_t count = 0;
};

struct Item;
using Seq = std::vector<Item>;

struct Item {
  enum class What { kAtom, kAlternatives, kSequence } what = What::kAtom;
  size_t atom = 0, atom_end = 0;  // a run of atoms [atom, atom_end)
  std::vector<Seq> alternatives;
  Sequence sequence;
  uint64_t count = 1;
};

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

bool ZeroPadded(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s.size() > 1 && s[0] == '0';
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A sequence expression "x..y" or "x..y..step" from the text inside braces.
std::optional<Sequence> ParseSequence(std::string_view text) {
  size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view lhs = text.substr(0, dots);
  std::string_view rest = text.substr(dots + 2);
  std::string_view rhs = rest, step_text;
  size_t dots2 = rest.find("..");
  if (dots2 != std::string_view::npos) {
    rhs = rest.substr(0, dots2);
    step_text = rest.substr(dots2 + 2);
  }
  Sequence seq;
  int64_t step = 1;
  if (dots2 != std::string_view::npos) {
    auto s = ParseInt(step_text);
    if (!s) return std::nullopt;
    step = *s;
  }
  // |step| with the most negative value excluded by ParseInt's range check.
  uint64_t abs_step = step < 0 ? uint64_t(0) - static_cast<uint64_t>(step) : uint64_t(step);
  if (abs_step == 0) abs_step = 1;
  if (lhs.size() == 1 && rhs.size() == 1 && IsLetter(lhs[0]) && IsLetter(rhs[0])) {
    seq.letters = true;
    seq.from = static_cast<unsigned char>(lhs[0]);
    seq.to = static_cast<unsigned char>(rhs[0]);
  } else {
    auto a = ParseInt(lhs);
    auto b = ParseInt(rhs);
    if (!a || !b) return std::nullopt;
    seq.from = *a;
    seq.to = *b;
    if (ZeroPadded(lhs) || ZeroPadded(rhs)) {
      seq.width = static_cast<int>(std::max(lhs.size(), rhs.size()));
    }
  }
  // The distance as an unsigned number cannot overflow for two int64 values.
  uint64_t distance = seq.from <= seq.to
                          ? static_cast<uint64_t>(seq.to) - static_cast<uint64_t>(seq.from)
                          : static_cast<uint64_t>(seq.from) - static_cast<uint64_t>(seq.to);
  seq.count = distance / abs_step + 1;
  if (abs_step > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    seq.count = 1;
    abs_step = 1;
  }
  seq.step = static_cast<int64_t>(abs_step);
  return seq;
}

class Builder {
 public:
  explicit Builder(const std::vector<Atom>& atoms) : atoms_(atoms), match_(atoms.size(), kNone) {
    // Matching braces once, with a stack, keeps the build linear in the
    // number of atoms whatever the nesting.
    std::vector<size_t> open;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (Is(i, '{')) {
        open.push_back(i);
      } else if (Is(i, '}') && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  Seq Build(size_t lo, size_t hi) {
    Seq out;
    size_t i = lo;
    while (i < hi) {
      if (IsOpen(i)) {
        size_t close = Match(i, hi);
        if (close != kNone) {
          std::vector<std::pair<size_t, size_t>> alts = Split(i + 1, close);
          if (alts.size() >= 2) {
            Item item;
            item.what = Item::What::kAlternatives;
            item.count = 0;
            for (auto [a, b] : alts) {
              item.alternatives.push_back(Build(a, b));
              item.count = SatAdd(item.count, Count(item.alternatives.back()));
            }
            if (item.count > kMaxBraceElements) too_many_ = true;
            out.push_back(std::move(item));
            i = close + 1;
            continue;
          }
          if (auto seq = SequenceAt(i + 1, close)) {
            Item item;
            item.what = Item::What::kSequence;
            item.sequence = *seq;
            item.count = seq->count;
            if (item.count > kMaxBraceElements) too_many_ = true;
            out.push_back(std::move(item));
            i = close + 1;
            continue;
          }
        }
      }
      if (!out.empty() && out.back().what == Item::What::kAtom && out.back().atom_end == i) {
        out.back().atom_end = i + 1;
      } else {
        Item item;
        item.atom = i;
        item.atom_end = i + 1;
        out.push_back(std::move(item));
      }
      ++i;
    }
    return out;
  }

  static uint64_t Count(const Seq& seq) {
    uint64_t n = 1;
    for (const Item& item : seq) n = SatMul(n, item.count);
    return n;
  }

  bool too_many() const { return too_many_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool Is(size_t i, char c) const {
    return atoms_[i].node == nullptr && atoms_[i].structural && atoms_[i].c == c;
  }
  bool IsOpen(size_t i) const { return Is(i, '{'); }

  size_t Match(size_t open, size_t hi) const { return match_[open] < hi ? match_[open] : kNone; }

  std::vector<std::pair<size_t, size_t>> Split(size_t lo, size_t hi) const {
    std::vector<std::pair<size_t, size_t>> out;
    int depth = 0;
    size_t start = lo;
    for (size_t i = lo; i < hi; ++i) {
      if (Is(i, '{')) ++depth;
      if (Is(i, '}')) --depth;
      if (Is(i, ',') && depth == 0) {
        out.push_back({start, i});
        start = i + 1;
      }
    }
    out.push_back({start, hi});
    return out;
  }

  std::optional<Sequence> SequenceAt(size_t lo, size_t hi) const {
    std::string text;
    for (size_t i = lo; i < hi; ++i) {
      if (atoms_[i].node != nullptr || !atoms_[i].structural) return std::nullopt;
      text += atoms_[i].c;
    }
    return ParseSequence(text);
  }

  const std::vector<Atom>& atoms_;
  std::vector<size_t> match_;
  bool too_many_ = false;
};

class Enumerator {
 public:
  explicit Enumerator(const std::vector<Atom>& atoms) : atoms_(atoms) {}

  // Every word of `seq`, each appended after `prefix`.
  void Run(const Seq& seq, size_t from, BraceWord prefix, std::vector<BraceWord>& out) {
    for (size_t k = from; k < seq.size(); ++k) {
      const Item& item = seq[k];
      if (item.what == Item::What::kAtom) {
        for (size_t a = item.atom; a < item.atom_end; ++a) Append(prefix, atoms_[a]);
        continue;
      }
      if (item.what == Item::What::kAlternatives) {
        for (const Seq& alt : item.alternatives) {
          std::vector<BraceWord> heads;
          Run(alt, 0, prefix, heads);
          for (BraceWord& head : heads) Run(seq, k + 1, std::move(head), out);
        }
        return;
      }
      const Sequence& s = item.sequence;
      int64_t v = s.from;
      for (uint64_t n = 0; n < s.count; ++n) {
        BraceWord head = prefix;
        std::string text;
        if (s.letters) {
          text = std::string(1, static_cast<char>(v));
        } else if (s.width > 0) {
          text = fmt::format("{:0{}d}", v, s.width);
        } else {
          text = fmt::format("{}", v);
        }
        AppendLit(head, text);
        Run(seq, k + 1, std::move(head), out);
        if (n + 1 < s.count) v = s.from <= s.to ? v + s.step : v - s.step;
      }
      return;
    }
    out.push_back(std::move(prefix));
  }

 private:
  static void AppendLit(BraceWord& w, std::string_view text) {
    if (w.empty() || w.back().node != nullptr) w.push_back({});
    w.back().lit.append(text);
  }
  void Append(BraceWord& w, const Atom& a) {
    if (a.node != nullptr) {
      w.push_back({a.node, {}});
      return;
    }
    AppendLit(w, std::string_view(&a.c, 1));
  }

  const std::vector<Atom>& atoms_;
};

bool HasExpr(const Seq& seq) {
  for (const Item& item : seq) {
    if (item.what != Item::What::kAtom) return true;
  }
  return false;
}

}  // namespace

bool HasBraceExpr(const Word& word) {
  bool any_brace = false;
  for (const Node* part : word.parts) {
    if (part->kind == Kind::kLit &&
        static_cast<const Lit*>(part)->value.find('{') != std::string::npos) {
      any_brace = true;
    }
  }
  if (!any_brace) return false;
  std::vector<Atom> atoms = Atoms(word);
  Builder builder(atoms);
  return HasExpr(builder.Build(0, atoms.size()));
}

BraceExpansion ExpandBraces(const Word& word, uint64_t max_words) {
  BraceExpansion out;
  std::vector<Atom> atoms = Atoms(word);
  Builder builder(atoms);
  Seq seq = builder.Build(0, atoms.size());
  out.count = Builder::Count(seq);
  if (builder.too_many() || out.count > max_words) {
    out.too_many = true;
    return out;
  }
  Enumerator(atoms).Run(seq, 0, {}, out.words);
  return out;
}

}  // namespace wispen::shell
