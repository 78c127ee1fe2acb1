#include "pkg/morvellanobserve/textscan/finder.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "pkg/morvellanobserve/textscan/finder_detail.h"

namespace wispen::morvellanobserve::textscan {

namespace {

constexpr size_t kContext = 128;
constexpr size_t kMaxWindow = 1024;
constexpr size_t kMaxWindows = 16;
constexpr size_t kMaxExcerptText = 4096;
constexpr size_t kFoldRun = 64;
constexpr size_t kSnapReach = 256;   // how far a region edge looks for whitespace
constexpr int64_t kExtraSteps = 64;  // steps a region reaches past a pattern's span
constexpr int64_t kMaxSpan = 8192;   // a longer reach counts as unbounded

namespace syn = regex::syntax;

enum class Tri { kUndecided, kNo, kYes };

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

size_t CharStart(std::string_view s, size_t p) {
  if (p >= s.size()) return s.size();
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

struct Window {
  size_t start = 0;
  size_t end = 0;
  bool fold = false;
};

Window WindowAround(std::string_view text, size_t s, size_t e) {
  size_t outer_start = CharStart(text, s > kContext ? s - kContext : 0);
  size_t outer_end = CharStart(text, std::min(text.size(), e + kContext));
  Window w{outer_start, outer_end, false};
  for (size_t p = outer_start; p < s; ++p) {
    if (IsSpace(static_cast<unsigned char>(text[p]))) {
      w.start = p + 1;
      break;
    }
  }
  for (size_t p = outer_end; p > e; --p) {
    if (IsSpace(static_cast<unsigned char>(text[p - 1]))) {
      w.end = p - 1;
      break;
    }
  }
  if (w.end < e) w.end = e;
  if (w.end - w.start > kMaxWindow) {
    size_t len = e - s;
    size_t room = len < kMaxWindow ? kMaxWindow - len : 0;
    size_t avail_before = s - w.start, avail_after = w.end - e;
    size_t before = std::min(room / 2, avail_before);
    size_t after = std::min(room - before, avail_after);
    before = std::min(avail_before, before + (room - before - after));
    w.start = CharStart(text, s - before);
    w.end = std::max(e, CharStart(text, e + after));
  }
  w.fold = e - s > kMaxWindow;
  return w;
}

void AddWindow(std::vector<Window>& list, Window w) {
  std::vector<Window> out;
  for (const Window& o : list) {
    if (o.start <= w.end && o.end >= w.start) {
      w.start = std::min(w.start, o.start);
      w.end = std::max(w.end, o.end);
      w.fold = w.fold || o.fold;
    } else {
      out.push_back(o);
    }
  }
  out.push_back(w);
  std::sort(out.begin(), out.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  list = std::move(out);
}

std::string WindowText(std::string_view text, const Window& w, bool* folded) {
  std::string_view piece = text.substr(w.start, w.end - w.start);
  *folded = false;
  if (w.fold) return foldSpaces(piece, folded);
  return std::string(piece);
}

int64_t ExcerptsSize(std::string_view text, const std::vector<Window>& list) {
  int64_t total = 0;
  for (const Window& w : list) {
    bool folded;
    std::string t = WindowText(text, w, &folded);
    if (t.size() > kMaxExcerptText) return int64_t{1} << 30;
    total += EscapedLen(t);
  }
  return total;
}

bool IsSpaceRune(char32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\f' || r == '\r'; }

// Whether a set of code point ranges holds no whitespace byte, only
// whitespace, or both.
enum class RunKind { kNever, kSpaceOnly, kMixed };

RunKind Classify(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
  bool any = false, all = true;
  for (auto [lo, hi] : ranges) {
    for (char32_t ws : {U'\t', U'\n', U'\f', U'\r', U' '})
      if (ws >= lo && ws <= hi) any = true;
    if (hi - lo > 4) {
      all = false;
      continue;
    }
    for (char32_t r = lo; r <= hi; ++r)
      if (!IsSpaceRune(r)) all = false;
  }
  if (!any) return RunKind::kNever;
  return all ? RunKind::kSpaceOnly : RunKind::kMixed;
}

RunKind RunOf(const syn::Regexp* re) {
  while (re->op == syn::Op::kCapture) re = re->sub[0].get();
  std::vector<std::pair<char32_t, char32_t>> ranges;
  if (re->op == syn::Op::kLiteral && re->rune.size() == 1) {
    if (re->flags & syn::kFoldCase) {
      for (char32_t r : unicode::FoldOrbit(re->rune[0])) ranges.emplace_back(r, r);
    } else {
      ranges.emplace_back(re->rune[0], re->rune[0]);
    }
  } else if (re->op == syn::Op::kCharClass) {
    for (size_t i = 0; i + 1 < re->rune.size(); i += 2) ranges.emplace_back(re->rune[i], re->rune[i + 1]);
  } else {
    return RunKind::kMixed;
  }
  return Classify(ranges);
}

int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(unicode::DecodeRune(s, i).width)) ++n;
  return n;
}

uint64_t ProcessSeed() {
  static const uint64_t seed = [] {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      // No random source: the address of a local still varies per process.
      v = reinterpret_cast<uintptr_t>(&v) * 0x9E3779B97F4A7C15ull;
    }
    return v;
  }();
  return seed;
}

std::atomic<uint64_t> g_calls{0};

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Region {
  size_t start = 0;
  size_t end = 0;
  bool hard_start = false;
  bool hard_end = false;
};

// One call's view of one field.
struct Search {
  const Finder::FieldScan& scan;
  std::string_view head;
  std::string_view text;  // the full text
  size_t limit = 0;       // the scanned text is text[0, limit)
  bool full = false;
  bool plain = false;  // every pattern searched whole
  int64_t confirm_budget = 0;
  int64_t candidates = 0;
  uint64_t rng = 0;
  std::optional<std::string> canon_head{};
  std::optional<std::vector<std::vector<std::pair<size_t, size_t>>>> hits{};
  std::vector<uint64_t> bits{};
  struct State {
    bool done = false;
    Tri status = Tri::kUndecided;
    size_t start = 0, end = 0;
    bool found = false;
    int head = 0;  // 0 untested, 1 no match in the head, 2 matches in the head
  };
  std::vector<State> states{};

  const Finder::ScanPattern& P(size_t i) const { return scan.patterns[i]; }
  bool Whole(size_t i) const { return plain || P(i).whole; }

  bool MatchesHead(size_t i) {
    State& st = states[i];
    if (st.head == 0) {
      if (!canon_head) canon_head = Canon(head);
      st.head = P(i).pf->HoldsIn(*canon_head) && P(i).re.MatchString(head) ? 2 : 1;
    }
    return st.head == 2;
  }

  const std::vector<std::vector<std::pair<size_t, size_t>>>& Hits() {
    if (hits) return *hits;
    hits.emplace(scan.patterns.size());
    scan.anchors.Hits(text.substr(0, limit), [this](uint32_t id, size_t e) {
      size_t s = e;
      for (int64_t k = 0; k < scan.anchor_runes[id] && s > 0; ++k)
        s -= static_cast<size_t>(unicode::DecodeLastRune(text, s).width);
      for (uint32_t p : scan.anchor_of[id]) (*hits)[p].emplace_back(s, e);
    });
    return *hits;
  }

  size_t WalkBack(size_t pos, int64_t n) const {
    for (int64_t k = 0; k < n && pos > 0; ++k) {
      if (IsSpace(static_cast<unsigned char>(text[pos - 1]))) {
        while (pos > 0 && IsSpace(static_cast<unsigned char>(text[pos - 1]))) --pos;
      } else {
        pos -= static_cast<size_t>(unicode::DecodeLastRune(text.substr(0, limit), pos).width);
      }
    }
    return pos;
  }

  size_t WalkForward(size_t pos, int64_t n) const {
    std::string_view scanned = text.substr(0, limit);
    for (int64_t k = 0; k < n && pos < limit; ++k) {
      if (IsSpace(static_cast<unsigned char>(text[pos]))) {
        while (pos < limit && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
      } else {
        pos += static_cast<size_t>(unicode::DecodeRune(scanned, pos).width);
      }
    }
    return pos;
  }

  // The nearest start of the text or position after whitespace within 256
  // bytes before `pos` (soft); else `pos` itself at a character start (hard).
  void SnapStart(size_t pos, Region& r) const {
    size_t floor = pos > kSnapReach ? pos - kSnapReach : 0;
    for (size_t p = pos;; --p) {
      if (p == 0 || IsSpace(static_cast<unsigned char>(text[p - 1]))) {
        r.start = p;
        r.hard_start = false;
        return;
      }
      if (p == floor) break;
    }
    r.start = CharStart(text, pos);
    r.hard_start = true;
  }

  void SnapEnd(size_t pos, Region& r) const {
    size_t ceiling = std::min(limit, pos + kSnapReach);
    for (size_t p = pos; p <= ceiling; ++p) {
      if (p == limit || IsSpace(static_cast<unsigned char>(text[p]))) {
        r.end = p;
        r.hard_end = false;
        return;
      }
    }
    r.end = CharStart(text, pos);
    r.hard_end = true;
  }

  // The merged candidate regions of an anchored pattern that hold every atom
  // its prefilter requires.
  std::vector<Region> Regions(size_t i, bool* uncertain) {
    const Finder::ScanPattern& p = P(i);
    std::vector<Region> merged;
    size_t last_s = 0;
    for (auto [s, e] : Hits()[i]) {
      Region r;
      // Walking back and snapping never move an earlier position past a
      // later one, so a hit that starts inside the last region, no earlier
      // than the hit before, cannot move that region's start.
      bool inside = !merged.empty() && s >= last_s && merged.back().end >= s;
      last_s = s;
      if (inside) {
        r.start = merged.back().start;
        r.hard_start = merged.back().hard_start;
      } else {
        SnapStart(WalkBack(s, p.span + kExtraSteps), r);
      }
      SnapEnd(WalkForward(e, p.span + kExtraSteps), r);
      if (r.end == limit && !full) r.hard_end = true;
      if (!merged.empty() && merged.back().end >= r.start) {
        Region& last = merged.back();
        if (r.start < last.start) {
          last.start = r.start;
          last.hard_start = r.hard_start;
        }
        if (r.end > last.end) {
          last.end = r.end;
          last.hard_end = r.hard_end;
        }
        continue;
      }
      merged.push_back(r);
    }
    std::vector<Region> kept;
    bits.resize((p.local.N() + 63) / 64);
    for (const Region& r : merged) {
      std::fill(bits.begin(), bits.end(), 0);
      p.local.ReadAny(text.substr(r.start, r.end - r.start), bits);
      if (detail::holdsBits(*p.pf, bits)) {
        kept.push_back(r);
      } else if (p.token && (r.hard_start || r.hard_end)) {
        // The missing atom may lie past the cut.
        *uncertain = true;
      }
    }
    candidates += static_cast<int64_t>(kept.size());
    return kept;
  }

  // The leftmost trusted match inside the region: one touching a hard edge
  // may continue past it.
  bool Confirm(size_t i, const Region& r, size_t* ms, size_t* me) const {
    size_t pos = r.start;
    while (pos <= r.end) {
      auto m = P(i).re.FindIndex(text.substr(pos, r.end - pos));
      if (!m) return false;
      size_t s = pos + static_cast<size_t>(m->first), e = pos + static_cast<size_t>(m->second);
      if ((s == r.start && r.hard_start) || (e == r.end && r.hard_end)) {
        if (s >= r.end) return false;
        pos = s + static_cast<size_t>(unicode::DecodeRune(text, s).width);
        continue;
      }
      *ms = s;
      *me = e;
      return true;
    }
    return false;
  }

  Tri SearchPattern(size_t i) {
    State& st = states[i];
    bool uncertain = !full;
    std::vector<Region> regions;
    if (Whole(i)) {
      regions.push_back(Region{0, limit, false, !full});
    } else {
      regions = Regions(i, &uncertain);
    }
    // A random order, so that a starved confirmation budget does not always
    // favour the same part of the text.
    for (size_t k = regions.size(); k > 1; --k) {
      auto j = static_cast<size_t>((static_cast<unsigned __int128>(SplitMix(rng)) * k) >> 64);
      std::swap(regions[k - 1], regions[j]);
    }
    for (const Region& r : regions) {
      auto len = static_cast<int64_t>(r.end - r.start);
      if (confirm_budget < len) return Tri::kUndecided;
      confirm_budget -= len;
      if (Confirm(i, r, &st.start, &st.end)) {
        st.found = true;
        return Tri::kYes;
      }
      if (P(i).token && (r.hard_start || r.hard_end)) uncertain = true;
    }
    return uncertain ? Tri::kUndecided : Tri::kNo;
  }

  Tri Pattern(size_t i) {
    State& st = states[i];
    if (st.done) return st.status;
    st.done = true;
    st.status = MatchesHead(i) ? Tri::kYes : SearchPattern(i);
    return st.status;
  }

  int64_t Cost(const Cond& c) {
    if (c.p) {
      auto i = static_cast<size_t>(*c.p);
      if (states[i].done || MatchesHead(i)) return 0;
      if (Whole(i)) return static_cast<int64_t>(limit);
      return static_cast<int64_t>(Hits()[i].size());
    }
    int64_t sum = 0;
    for (const Cond& op : c.and_) sum += Cost(op);
    for (const Cond& op : c.or_) sum += Cost(op);
    return sum;
  }

  std::vector<const Cond*> CheapestFirst(const std::vector<Cond>& ops) {
    std::vector<const Cond*> order;
    for (const Cond& op : ops) order.push_back(&op);
    if (order.size() < 2) return order;
    std::vector<std::pair<int64_t, const Cond*>> costed;
    for (const Cond* op : order) costed.emplace_back(Cost(*op), op);
    std::stable_sort(costed.begin(), costed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < costed.size(); ++k) order[k] = costed[k].second;
    return order;
  }

  Tri Eval(const Cond& c, std::vector<size_t>* with) {
    if (c.p) {
      auto i = static_cast<size_t>(*c.p);
      Tri t = Pattern(i);
      if (t == Tri::kYes && states[i].found) with->push_back(i);
      return t;
    }
    if (!c.and_.empty()) {
      bool undecided = false;
      std::vector<size_t> all;
      for (const Cond* op : CheapestFirst(c.and_)) {
        std::vector<size_t> sub;
        Tri t = Eval(*op, &sub);
        if (t == Tri::kNo) return Tri::kNo;
        if (t == Tri::kUndecided) undecided = true;
        all.insert(all.end(), sub.begin(), sub.end());
      }
      if (undecided) return Tri::kUndecided;
      with->insert(with->end(), all.begin(), all.end());
      return Tri::kYes;
    }
    bool all_no = true;
    for (const Cond* op : CheapestFirst(c.or_)) {
      std::vector<size_t> sub;
      Tri t = Eval(*op, &sub);
      if (t == Tri::kYes) {
        with->insert(with->end(), sub.begin(), sub.end());
        return Tri::kYes;
      }
      if (t != Tri::kNo) all_no = false;
    }
    return all_no ? Tri::kNo : Tri::kUndecided;
  }
};

// Compiles one pattern; `anchors` receives its anchor literals when it is
// anchored.
wispen::Result<Finder::ScanPattern> CompileScanPattern(std::string_view pattern,
                                               std::vector<std::string>* anchors) {
  auto re = regex::Regex::Compile(pattern);
  if (!re) return re.error();
  PrefilterPtr pf = detail::match(detail::analyze(re->Tree()));
  Finder::ScanPattern sp{*re, detail::numberLocally(pf), BuildAutomaton(pf->Atoms()), 0, false,
                         false};
  detail::Reach reach = detail::span(re->Tree());
  auto set = detail::anchorSet(*pf);
  if (reach.bounded && set) {
    sp.span = reach.steps;
    sp.token = reach.token;
    *anchors = std::move(set->first);
  } else {
    sp.whole = true;
  }
  return sp;
}

}  // namespace

namespace detail {

Reach span(const syn::Regexp& re) {
  auto cap = [](int64_t v) { return std::min<int64_t>(v, kMaxSpan + 1); };
  switch (re.op) {
    case syn::Op::kLiteral: {
      auto n = static_cast<int64_t>(re.rune.size());
      return {n, false, n <= kMaxSpan};
    }
    case syn::Op::kCharClass:
    case syn::Op::kAnyChar:
    case syn::Op::kAnyCharNotNL:
      return {1, false, true};
    case syn::Op::kCapture:
    case syn::Op::kQuest:
      return span(*re.sub[0]);
    case syn::Op::kStar:
    case syn::Op::kPlus: {
      RunKind k = RunOf(re.sub[0].get());
      return {1, k == RunKind::kNever, k != RunKind::kMixed};
    }
    case syn::Op::kRepeat: {
      if (re.max < 0) {
        RunKind k = RunOf(re.sub[0].get());
        return {1, k == RunKind::kNever, k != RunKind::kMixed};
      }
      Reach sub = span(*re.sub[0]);
      int64_t steps = cap(sub.steps * re.max);
      return {steps, sub.token, sub.bounded && steps <= kMaxSpan};
    }
    case syn::Op::kConcat: {
      Reach r{0, false, true};
      for (const auto& s : re.sub) {
        Reach sub = span(*s);
        r.steps = cap(r.steps + sub.steps);
        r.token = r.token || sub.token;
        r.bounded = r.bounded && sub.bounded;
      }
      r.bounded = r.bounded && r.steps <= kMaxSpan;
      return r;
    }
    case syn::Op::kAlternate: {
      Reach r{0, false, true};
      for (const auto& s : re.sub) {
        Reach sub = span(*s);
        r.steps = std::max(r.steps, sub.steps);
        r.token = r.token || sub.token;
        r.bounded = r.bounded && sub.bounded;
      }
      return r;
    }
    default:
      return {0, false, true};
  }
}

std::optional<std::pair<std::vector<std::string>, double>> anchorSet(const Prefilter& pf) {
  switch (pf.op) {
    case Op::kAtom: {
      // 16 to the power -m, exact (m is at most 8): no call into the maths
      // library, which the hook handler would otherwise load for this alone.
      const int m = static_cast<int>(std::min<size_t>(pf.atom.size(), 8));
      const double odds = 1.0 / static_cast<double>(uint64_t{1} << (4 * m));
      return std::pair{std::vector<std::string>{pf.atom}, odds};
    }
    case Op::kAnd: {
      std::optional<std::pair<std::vector<std::string>, double>> best;
      for (const auto& s : pf.subs) {
        auto set = anchorSet(*s);
        if (set && (!best || set->second < best->second)) best = std::move(set);
      }
      return best;
    }
    case Op::kOr: {
      std::pair<std::vector<std::string>, double> all{{}, 0.0};
      for (const auto& s : pf.subs) {
        auto set = anchorSet(*s);
        if (!set) return std::nullopt;
        all.first.insert(all.first.end(), set->first.begin(), set->first.end());
        all.second += set->second;
      }
      return all;
    }
    case Op::kAny:
      break;
  }
  return std::nullopt;
}

}  // namespace detail

wispen::Result<std::shared_ptr<const Finder>> Finder::New(const textscan::Plan& plan) {
  auto f = std::make_shared<Finder>();
  f->plan_ = plan.Short();
  if (plan.fields) {
    for (const auto& [name, field] : *plan.fields) {
      FieldScan scan;
      std::vector<std::string> literals;
      std::map<std::string, size_t, std::less<>> index;
      if (field && field->patterns) {
        for (size_t i = 0; i < field->patterns->size(); ++i) {
          std::vector<std::string> anchors;
          auto sp = CompileScanPattern((*field->patterns)[i], &anchors);
          if (!sp) return errors::Wrap(sp.error(), "{}: pattern {}", name, i);
          scan.patterns.push_back(std::move(*sp));
          for (const std::string& lit : anchors) {
            auto [it, added] = index.emplace(lit, literals.size());
            if (added) {
              literals.push_back(lit);
              scan.anchor_of.emplace_back();
              scan.anchor_runes.push_back(RuneCount(lit));
            }
            auto& of = scan.anchor_of[it->second];
            if (std::find(of.begin(), of.end(), i) == of.end())
              of.push_back(static_cast<uint32_t>(i));
          }
        }
      }
      scan.anchors = BuildAutomaton(literals);
      if (field && field->rules) scan.rules = *field->rules;
      f->fields_.emplace(name, std::move(scan));
    }
  }
  return std::shared_ptr<const Finder>(std::move(f));
}

bool Finder::Reads(std::string_view field) const {
  auto it = fields_.find(field);
  return it != fields_.end() && !it->second.rules.empty();
}

bool Finder::Find(std::string_view field, std::string_view head, std::string_view text,
                  int64_t budget, int64_t room, Result* out) const {
  return find(field, head, text, budget, room, false, out);
}

bool Finder::find(std::string_view field, std::string_view head, std::string_view text,
                  int64_t budget, int64_t room, bool plain, Result* out) const {
  *out = Result{};
  auto it = fields_.find(field);
  if (it == fields_.end() || it->second.rules.empty()) return false;
  const FieldScan& scan = it->second;
  size_t limit = text.size();
  if (budget > 0 && static_cast<uint64_t>(budget) + head.size() < text.size())
    limit = CharStart(text, static_cast<size_t>(budget) + head.size());
  uint64_t call = g_calls.fetch_add(1, std::memory_order_relaxed);
  Search search{.scan = scan,
                .head = head,
                .text = text,
                .limit = limit,
                .full = limit == text.size(),
                .plain = plain,
                .confirm_budget = 4 * static_cast<int64_t>(std::max<size_t>(limit, 65536)),
                .rng = ProcessSeed() ^ (call * 0xD1B54A32D192ED03ull)};
  search.states.resize(scan.patterns.size());
  out->scanned = static_cast<int64_t>(limit);
  out->complete = true;
  std::vector<Window> windows;
  for (const PlanRule& rule : scan.rules) {
    std::vector<size_t> with;
    Tri t = search.Eval(rule.when, &with);
    if (t == Tri::kUndecided) {
      out->complete = false;
      continue;
    }
    if (t == Tri::kNo || with.empty()) continue;
    out->matched = true;
    std::vector<Window> candidate = windows;
    for (size_t i : with)
      AddWindow(candidate, WindowAround(text, search.states[i].start, search.states[i].end));
    if (candidate.size() > kMaxWindows || ExcerptsSize(text, candidate) > room) {
      out->complete = false;
      continue;
    }
    windows = std::move(candidate);
  }
  for (const Window& w : windows) {
    Excerpt e;
    e.field = std::string(field);
    e.offset = static_cast<int64_t>(w.start);
    e.text = WindowText(text, w, &e.folded);
    out->excerpts.push_back(std::move(e));
  }
  out->candidates = search.candidates;
  return true;
}

int64_t EscapedLen(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\')
        n += 2;
      else if (c < 0x20 || c == '<' || c == '>' || c == '&')
        n += 6;
      else
        n += 1;
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) valid = false;
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) valid = false;
    }
    if (!valid) {
      n += 6;
      ++i;
      continue;
    }
    bool separator = len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xA9);
    n += separator ? 6 : static_cast<int64_t>(len);
    i += len;
  }
  return n;
}

std::string foldSpaces(std::string_view text, bool* folded) {
  std::string out;
  out.reserve(text.size());
  *folded = false;
  size_t run = 0;
  for (char ch : text) {
    if (IsSpace(static_cast<unsigned char>(ch))) {
      if (++run > kFoldRun) {
        *folded = true;
        continue;
      }
    } else {
      run = 0;
    }
    out += ch;
  }
  return out;
}

}  // namespace wispen::morvellanobserve::textscan
