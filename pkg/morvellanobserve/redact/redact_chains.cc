#include "pkg/morvellanobserve/redact/redact_chains.h"

#include <algorithm>
#include <mutex>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OpensWithBoundary(std::string_view expr) {
  for (std::string_view opening : {"(?i)(\\b", "(?i)\\b", "(\\b", "\\b"}) {
    if (expr.starts_with(opening)) return true;
  }
  return false;
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

using regex::syntax::Op;
using regex::syntax::Regexp;

size_t Utf8Len(char32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

void AddClass(const Regexp& cls, std::array<bool, 256>& set) {
  for (size_t i = 0; i + 1 < cls.rune.size(); i += 2) {
    for (char32_t c = cls.rune[i]; c <= cls.rune[i + 1] && c < 128; ++c) set[c] = true;
  }
}

const Regexp* FirstCapture(const Regexp& re) {
  if (re.op == Op::kCapture) return &re;
  for (const auto& sub : re.sub) {
    if (const Regexp* c = FirstCapture(*sub)) return c;
  }
  return nullptr;
}

// The group number a replacement ends with ("${3}"), 0 when none.
int TrailingGroup(const std::string& replacement) {
  if (replacement.ends_with("[REDACTED]") || !replacement.ends_with("}")) return 0;
  size_t open = replacement.rfind("${");
  if (open == std::string::npos) return 0;
  int n = 0;
  for (size_t i = open + 2; i + 1 < replacement.size(); ++i) {
    char c = replacement[i];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

redactShape ShapeOf(const redactionRule& r, int row, const idSet& mask) {
  const Regexp& tree = r.pattern().Tree();
  std::vector<const Regexp*> elems;
  if (tree.op == Op::kConcat) {
    for (const auto& sub : tree.sub) elems.push_back(sub.get());
  } else {
    elems.push_back(&tree);
  }
  while (!elems.empty() && maxLength(*elems.back()) == 0) elems.pop_back();
  redactShape sh;
  sh.rule = row;
  sh.needles = mask;
  sh.offset = r.offset;
  sh.jwt = r.shape == shapeJWT;
  sh.trailing = TrailingGroup(r.replacement);
  bool ok = !elems.empty();
  if (ok) {
    const Regexp* last = elems.back();
    bool unbounded = last->op == Op::kStar || last->op == Op::kPlus ||
                     (last->op == Op::kRepeat && last->max < 0);
    if (unbounded && last->sub.size() == 1 && last->sub[0]->op == Op::kCharClass) {
      sh.hasTail = true;
      AddClass(*last->sub[0], sh.tail);
      sh.tailMin = last->op == Op::kStar ? 0 : last->op == Op::kPlus ? 1 : last->min;
      sh.head = 0;
      for (size_t i = 0; i + 1 < elems.size(); ++i) {
        int l = maxLength(*elems[i]);
        if (l < 0) {
          sh.head = -1;
          break;
        }
        sh.head += l;
      }
      sh.bound = sh.head < 0 ? 0 : sh.head + sh.tailMin;
    } else {
      int l = maxLength(tree);
      sh.bound = l < 0 ? 0 : l + 1;
    }
  }
  const Regexp* kept = FirstCapture(tree);
  ok = ok && (sh.head < 0) == sh.jwt && (sh.hasTail || sh.bound > 0) && kept != nullptr &&
       maxLength(*kept) >= 0 && (sh.trailing > 0 || r.replacement.ends_with("[REDACTED]"));
  if (!ok) {
    redactFatal("a shape rule's pattern has a shape the adjacency checks do not know: " + r.expr);
  }
  return sh;
}

}  // namespace

int maxLength(const Regexp& re) {
  switch (re.op) {
    case Op::kLiteral: {
      int n = 0;
      for (char32_t r : re.rune) n += static_cast<int>(Utf8Len(r));
      return n;
    }
    case Op::kCharClass:
      return !re.rune.empty() && re.rune.back() < 128 ? 1 : 4;
    case Op::kAnyChar:
    case Op::kAnyCharNotNL:
      return 4;
    case Op::kCapture:
    case Op::kQuest:
      return re.sub.empty() ? 0 : maxLength(*re.sub[0]);
    case Op::kRepeat: {
      if (re.max < 0 || re.sub.empty()) return -1;
      int l = maxLength(*re.sub[0]);
      return l < 0 ? -1 : l * re.max;
    }
    case Op::kStar:
    case Op::kPlus:
      return -1;
    case Op::kConcat: {
      int n = 0;
      for (const auto& sub : re.sub) {
        int l = maxLength(*sub);
        if (l < 0) return -1;
        n += l;
      }
      return n;
    }
    case Op::kAlternate: {
      int n = 0;
      for (const auto& sub : re.sub) {
        int l = maxLength(*sub);
        if (l < 0) return -1;
        n = std::max(n, l);
      }
      return n;
    }
    default:
      return 0;
  }
}

const redactAdjacency& adjacency() {
  static redactAdjacency* adj = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* a = new redactAdjacency;
    const auto& rules = redactionRules();
    const redactEngine& engine = sharedRedactEngine();
    a->byRule.assign(rules.size(), -1);
    for (size_t i = 0; i < rules.size(); ++i) {
      const redactionRule& r = rules[i];
      const idSet& mask = engine.setMasks[static_cast<size_t>(r.needles->id)];
      if (r.shape != shapeNone) {
        a->byRule[i] = static_cast<int>(a->shapes.size());
        a->shapes.push_back(ShapeOf(r, static_cast<int>(i), mask));
        continue;
      }
      if (!OpensWithBoundary(r.expr) || r.start == startAtLabel) continue;
      if (!a->shapes.empty()) {
        redactFatal("a rule that opens with \\b must come before the shape rules: " + r.expr);
      }
      redactFollowKind kind = followRun;
      if (r.start == startAtScheme) {
        kind = followScheme;
      } else if (r.wholeLine) {
        kind = followLine;
        if (r.expr.find("(\\bcurl\\b[^\\n]*?") == std::string::npos ||
            r.needles->needles.size() != 1) {
          redactFatal("a line follower opens with `curl` and the lazy run of its line: " + r.expr);
        }
        a->lines_.push_back(static_cast<int>(i));
      } else if (r.needles->needles.size() != 1 ||
                 r.expr.find("\\b" + r.needles->needles[0] + "[ \\t]+") == std::string::npos) {
        redactFatal(
            "a run follower has one needle, a blank after it, and cannot match '[' or a "
            "newline: " +
            r.expr);
      }
      a->followers.push_back(redactFollower{static_cast<int>(i), mask, kind});
    }
    adj = a;
  });
  return *adj;
}

bool redactAdjacency::startsLine(std::string_view text, size_t p) const {
  const auto& rules = redactionRules();
  for (int row : lines_) {
    for (const std::string& n : rules[static_cast<size_t>(row)].needles->needles) {
      if (p + n.size() > text.size()) continue;
      bool same = true;
      for (size_t k = 0; k < n.size() && same; ++k) {
        same = (text[p + k] | 0x20) == (n[k] | 0x20);
      }
      if (same) return true;
    }
  }
  return false;
}

redactChain::redactChain(const redactEngine& engine, std::string_view text,
                         const std::vector<redactHit>& hits, copyIndex* copies)
    : engine_(engine), adj_(adjacency()), t_(text), hits_(hits), copies_(copies) {}

redactUse redactChain::use(int s) const {
  int row = adj_.shapes[static_cast<size_t>(s)].rule;
  const redactionRule& rule = redactionRules()[static_cast<size_t>(row)];
  redactSlot& slot = *engine_.rules[static_cast<size_t>(row)];
  slot.prepare(rule);
  return redactUse{slot.anchored, &rule};
}

bool redactChain::hasNeedleAt(const idSet& mask, size_t p) const {
  auto it = std::lower_bound(hits_.begin(), hits_.end(), p, [](const redactHit& h, size_t q) {
    return static_cast<size_t>(h.start) < q;
  });
  for (; it != hits_.end() && static_cast<size_t>(it->start) == p; ++it) {
    if (mask.has(it->id)) return true;
  }
  return false;
}

std::optional<regex::Match> redactChain::find(int row, size_t a, size_t b) const {
  const redactionRule& rule = redactionRules()[static_cast<size_t>(row)];
  redactSlot& slot = *engine_.rules[static_cast<size_t>(row)];
  slot.prepare(rule);
  if (a > b || b > t_.size()) return std::nullopt;
  std::string_view sub = t_.substr(a, b - a);
  regex::Match m;
  if (!slot.anchored->FindAt(sub, 0, &m, regex::Anchor::kAnchorStart)) return std::nullopt;
  for (int& v : m) {
    if (v >= 0) v += static_cast<int>(a);
  }
  return m;
}

int redactChain::jwtEnd(size_t a, size_t b) const {
  size_t r = b;
  while (r < t_.size() && isTokenByte(static_cast<uint8_t>(t_[r]))) ++r;
  if (r < a + 3 + 8) return -1;
  if (t_.substr(r, 4) != ".eyJ") return -1;
  size_t p = r + 4;
  size_t q = p;
  while (q < t_.size() && isTokenByte(static_cast<uint8_t>(t_[q]))) ++q;
  if (q - p < 8 || q >= t_.size() || t_[q] != '.') return -1;
  size_t u = q + 1;
  size_t v = u;
  while (v < t_.size() && isTokenByte(static_cast<uint8_t>(t_[v]))) ++v;
  if (v - u < 8) return -1;
  return static_cast<int>(v);
}

std::optional<redactChain::shaped> redactChain::shapeAt(int s, size_t a) {
  const redactShape& sh = adj_.shapes[static_cast<size_t>(s)];
  if (sh.jwt) {
    int end = jwtEnd(a, a + 3);
    if (end < 0) return std::nullopt;
    auto m = find(sh.rule, a, static_cast<size_t>(end));
    if (!m) return std::nullopt;
    return shaped{std::move(*m), true};
  }
  size_t window = std::min(a + static_cast<size_t>(sh.bound), t_.size());
  auto m = find(sh.rule, a, window);
  if (!m) return std::nullopt;
  auto e = static_cast<size_t>((*m)[1]);
  if (sh.hasTail && e == window && e < t_.size() && sh.tail[static_cast<uint8_t>(t_[e])]) {
    size_t w = e;
    while (w < t_.size() && sh.tail[static_cast<uint8_t>(t_[w])]) ++w;
    if (auto whole = find(sh.rule, a, w)) return shaped{std::move(*whole), false};
  }
  return shaped{std::move(*m), true};
}

std::optional<redactSecret> redactChain::secretAt(size_t a) {
  if (auto it = secrets_.find(a); it != secrets_.end()) return it->second;
  // Guards the recursion through rescue: a position under question has no
  // answer yet.
  secrets_.emplace(a, std::nullopt);
  std::optional<redactSecret> answer;
  for (size_t s = 0; s < adj_.shapes.size() && !answer; ++s) {
    const redactShape& shape = adj_.shapes[s];
    if (!hasNeedleAt(shape.needles, a + static_cast<size_t>(shape.offset))) continue;
    if (auto m = shapeAt(static_cast<int>(s), a); m && m->match[1] > m->match[0]) {
      answer = redactSecret{static_cast<int>(s), std::move(m->match)};
    } else if (auto r = rescue(static_cast<int>(s), a)) {
      answer = redactSecret{static_cast<int>(s), std::move(*r)};
    }
  }
  secrets_[a] = answer;
  return answer;
}

std::optional<regex::Match> redactChain::rescue(int s, size_t n) {
  const redactShape& sh = adj_.shapes[static_cast<size_t>(s)];
  if (sh.hasTail || sh.bound <= 0) return std::nullopt;
  size_t limit = n + static_cast<size_t>(sh.bound);
  // A neighbour whose needle sits inside it (an offset) can start before the
  // limit while its hit lies after it.
  int max_offset = 0;
  for (const auto& other : adj_.shapes) max_offset = std::max(max_offset, other.offset);
  auto it = std::lower_bound(hits_.begin(), hits_.end(), n + 1, [](const redactHit& h, size_t q) {
    return static_cast<size_t>(h.start) < q;
  });
  for (; it != hits_.end() &&
         static_cast<size_t>(it->start) <= limit + static_cast<size_t>(max_offset);
       ++it) {
    for (size_t s2 = 0; s2 < adj_.shapes.size(); ++s2) {
      const redactShape& other = adj_.shapes[s2];
      if (!other.needles.has(it->id)) continue;
      long o = static_cast<long>(it->start) - other.offset;
      if (o <= static_cast<long>(n) || o >= static_cast<long>(limit)) continue;
      auto op = static_cast<size_t>(o);
      auto m = find(sh.rule, n, op);
      if (!m || static_cast<size_t>((*m)[1]) != op) continue;
      if (secretAt(op)) return m;
    }
  }
  return std::nullopt;
}

std::optional<regex::Match> redactChain::rescueBefore(int s, size_t d, size_t e) {
  const redactShape& sh = adj_.shapes[static_cast<size_t>(s)];
  if (sh.hasTail) return std::nullopt;
  long lowest = static_cast<long>(d) + sh.offset;
  auto first = std::lower_bound(hits_.begin(), hits_.end(), lowest,
                                [](const redactHit& h, long q) { return h.start < q; });
  for (auto it = first; it != hits_.end(); ++it) {
    const redactHit& h = *it;
    long start = static_cast<long>(h.start) - sh.offset;
    if (start < static_cast<long>(d)) continue;
    if (start >= static_cast<long>(e)) break;
    if (!sh.needles.has(h.id)) continue;
    auto p = static_cast<size_t>(start);
    if (!wordBoundary(t_, p)) continue;
    if (auto m = rescue(s, p)) return m;
  }
  return std::nullopt;
}

size_t redactChain::least(int s, const regex::Match& m) const {
  const redactShape& sh = adj_.shapes[static_cast<size_t>(s)];
  if (!sh.hasTail) return t_.size() + 1;
  auto e = static_cast<size_t>(m[1]);
  size_t floor = m.size() > 3 && m[3] >= 0 ? static_cast<size_t>(m[3]) : static_cast<size_t>(m[0]);
  while (e > floor && sh.tail[static_cast<uint8_t>(t_[e - 1])]) --e;
  return e + static_cast<size_t>(sh.tailMin);
}

std::optional<redactChain::crossed> redactChain::crossing(size_t a, size_t p) {
  if (p >= t_.size()) return std::nullopt;
  std::optional<crossed> best;
  size_t c = p;
  auto pb = static_cast<uint8_t>(t_[p]);
  for (size_t s = 0; s < adj_.shapes.size(); ++s) {
    const redactShape& sh = adj_.shapes[s];
    int set = 0;  // 1 token bytes, 2 the tail
    if (sh.jwt && (isTokenByte(pb) || pb == '.')) {
      set = 1;
    } else if (sh.hasTail && sh.tail[pb]) {
      set = 2;
    }
    if (sh.jwt && set == 0) continue;
    size_t e = p;
    if (set != 0) {
      while (e > a + 1) {
        auto b = static_cast<uint8_t>(t_[e - 1]);
        if (set == 1 ? !isTokenByte(b) : !sh.tail[b]) break;
        --e;
      }
    }
    long f = sh.jwt       ? static_cast<long>(e)
             : sh.hasTail ? static_cast<long>(e) - sh.head
                          : static_cast<long>(p) - sh.bound;
    f = std::max(f, static_cast<long>(a + 1));
    // Hits ascend by start: begin at the first that can start at or after f
    // rather than walking every earlier hit of the text on each question.
    long lowest = f + sh.offset;
    auto first = std::lower_bound(hits_.begin(), hits_.end(), lowest,
                                  [](const redactHit& h, long q) { return h.start < q; });
    for (auto it = first; it != hits_.end(); ++it) {
      const redactHit& h = *it;
      long start = static_cast<long>(h.start) - sh.offset;
      if (start < f) continue;
      if (start >= static_cast<long>(c)) break;
      if (!sh.needles.has(h.id)) continue;
      auto st = static_cast<size_t>(start);
      if (sh.jwt) {
        int end = jwtEnd(st, p);
        if (end > static_cast<int>(p)) {
          if (auto m = find(sh.rule, st, static_cast<size_t>(end))) {
            best = crossed{st, static_cast<int>(s), std::move(*m)};
            c = st;
          }
        }
        break;
      }
      auto m = shapeAt(static_cast<int>(s), st);
      if (!m) continue;
      auto me = static_cast<size_t>(m->match[1]);
      if (me > p || (!m->whole && set != 0 && me >= e)) {
        best = crossed{st, static_cast<int>(s), std::move(m->match)};
        c = st;
        break;
      }
    }
  }
  return best;
}

regex::Match redactChain::overCopy(const regex::Match& m) {
  if (copies_ == nullptr) return m;
  auto s = static_cast<size_t>(m[0]);
  auto end = static_cast<size_t>(m[1]);
  int32_t max_len = copies_->maxLen();
  size_t from = std::max(s + 1, end + 1 > static_cast<size_t>(max_len)
                                    ? end + 1 - static_cast<size_t>(max_len)
                                    : size_t{0});
  size_t cur = end;
  for (size_t i = from; i < cur; ++i) {
    int32_t l = copies_->longestAt(t_, i, cur);
    if (l > 0 && i + static_cast<size_t>(l) > cur) {
      cur = i + static_cast<size_t>(l);
      hid = true;
    }
  }
  if (cur == end) return m;
  regex::Match out = m;
  out[1] = static_cast<int>(cur);
  return out;
}

std::optional<regex::Match> redactChain::followerMatch(const redactFollower& f, size_t a) {
  if (a >= t_.size()) return std::nullopt;
  const redactionRule& rule = redactionRules()[static_cast<size_t>(f.rule)];
  size_t cut = t_.size();
  if (f.kind == followScheme) {
    if (!IsAsciiLetter(static_cast<unsigned char>(t_[a]))) return std::nullopt;
    size_t b = a;
    while (b < t_.size() && isSchemeByte(static_cast<uint8_t>(t_[b]))) ++b;
    if (t_.substr(b, 3) != "://") return std::nullopt;
    cut = b + 3;
    while (cut < t_.size() && !IsSpace(static_cast<unsigned char>(t_[cut])) && t_[cut] != '/') {
      ++cut;
    }
  } else if (f.kind == followRun) {
    if (!hasNeedleAt(f.needles, a)) return std::nullopt;
    size_t p = a + rule.needles->needles[0].size();
    if (p >= t_.size() || (t_[p] != ' ' && t_[p] != '\t')) return std::nullopt;
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    while (p < t_.size() && !IsSpace(static_cast<unsigned char>(t_[p]))) ++p;
    cut = std::min(p + 1, t_.size());
  } else {
    if (!hasNeedleAt(f.needles, a)) return std::nullopt;
    size_t p = a + rule.needles->needles[0].size();
    if (p < t_.size() && IsWordByte(static_cast<unsigned char>(t_[p]))) return std::nullopt;
    cut = commandLineEnd(t_, a);
  }
  return find(f.rule, a, cut);
}

bool redactChain::followerStarts(size_t a) {
  for (const redactFollower& f : adj_.followers) {
    if (followerMatch(f, a)) return true;
  }
  return false;
}

std::optional<redactFollowerMatch> redactChain::followerAt(size_t a) {
  const auto& rules = redactionRules();
  for (const redactFollower& f : adj_.followers) {
    if (f.kind == followLine) continue;
    auto m = followerMatch(f, a);
    if (!m) continue;
    const redactionRule& rule = rules[static_cast<size_t>(f.rule)];
    redactSlot& slot = *engine_.rules[static_cast<size_t>(f.rule)];
    if (keeps(rule, t_, *slot.anchored, *m)) continue;
    return redactFollowerMatch{std::move(*m), redactUse{slot.anchored, &rule}};
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> redactChain::followerCrossing(size_t a, size_t p) {
  if (p >= t_.size() || a + 1 >= p || followerStarts(p)) return std::nullopt;
  const auto& rules = redactionRules();
  if (IsAsciiLetter(static_cast<unsigned char>(t_[p - 1])) && t_.substr(p, 3) == "://") {
    for (const redactFollower& f : adj_.followers) {
      if (f.kind == followLine) continue;
      if (auto m = followerMatch(f, p - 1); m && static_cast<size_t>((*m)[1]) > p) {
        return std::make_pair(p - 1, static_cast<size_t>((*m)[1]));
      }
    }
  }
  for (const redactFollower& f : adj_.followers) {
    if (f.kind == followScheme) continue;
    for (const std::string& n : rules[static_cast<size_t>(f.rule)].needles->needles) {
      if (n.size() > p) continue;
      size_t h = p - n.size();
      if (h <= a || !hasNeedleAt(f.needles, h)) continue;
      auto m = followerMatch(f, h);
      if (!m) continue;
      auto end = static_cast<size_t>((*m)[1]);
      if (f.kind == followLine || end > p) return std::make_pair(h, end);
    }
  }
  return std::nullopt;
}

size_t redactChain::run(
    int s, const regex::Match& m,
    const std::function<bool(const redactUse&, const regex::Match&)>& consumer) {
  regex::Match cur = m;
  int shape = s;
  size_t c = least(shape, cur);
  bool merged = false;
  int last_cross = -1;
  const auto& rules = redactionRules();
  while (true) {
    const redactShape& sh = adj_.shapes[static_cast<size_t>(shape)];
    bool trailing = sh.trailing > 0 ||
                    (last_cross >= 0 && adj_.shapes[static_cast<size_t>(last_cross)].trailing > 0);
    std::optional<crossed> x;
    if (!trailing) x = crossing(static_cast<size_t>(cur[0]), static_cast<size_t>(cur[1]));
    if (x) {
      last_cross = x->shape;
      if (x->start >= c) {
        std::optional<regex::Match> cut;
        if (merged) {
          cut = cur;
          (*cut)[1] = static_cast<int>(x->start);
        } else if (auto f = find(sh.rule, static_cast<size_t>(cur[0]), x->start);
                   f && static_cast<size_t>((*f)[1]) == x->start) {
          cut = std::move(f);
        }
        if (cut) {
          if (!consumer(use(shape), *cut)) return x->start;
          shape = x->shape;
          cur = std::move(x->match);
          c = least(shape, cur);
          merged = false;
          continue;
        }
      }
      // Merge: the neighbour cannot be cut off.
      const redactShape& s2 = adj_.shapes[static_cast<size_t>(x->shape)];
      size_t former = static_cast<size_t>(cur[1]);
      int tg = s2.trailing;
      if (tg > 0 && static_cast<size_t>(2 * tg) < x->match.size() &&
          x->match[static_cast<size_t>(2 * tg)] >= 0) {
        cur[1] = x->match[static_cast<size_t>(2 * tg)];
      } else {
        cur[1] = x->match[1];
      }
      const redactionRule& r2 = rules[static_cast<size_t>(s2.rule)];
      if (slashedAWSSecretOf(r2, t_, x->match)) slashed = true;
      c = former;
      merged = true;
      continue;
    }
    if (sh.trailing == 0) {
      if (auto fc = followerCrossing(static_cast<size_t>(cur[0]), static_cast<size_t>(cur[1]))) {
        auto [h, fend] = *fc;
        std::optional<regex::Match> cut;
        if (h >= c) {
          if (merged) {
            cut = cur;
            (*cut)[1] = static_cast<int>(h);
          } else if (auto f = find(sh.rule, static_cast<size_t>(cur[0]), h);
                     f && static_cast<size_t>((*f)[1]) == h) {
            cut = std::move(f);
          }
        }
        if (!cut) {
          cut = cur;
          (*cut)[1] = static_cast<int>(fend);
        }
        consumer(use(shape), *cut);
        return static_cast<size_t>((*cut)[1]);
      }
    }
    // A bounded token whose optional ending gave way to a glued neighbour
    // ("dapi…-3" then another token) reaches up to that neighbour.
    if (!sh.hasTail && !merged) {
      if (auto r = rescue(shape, static_cast<size_t>(cur[0])); r && (*r)[1] > cur[1]) {
        cur = std::move(*r);
      }
    }
    if (!trailing) cur = overCopy(cur);
    if (!consumer(use(shape), cur)) return static_cast<size_t>(cur[1]);
    auto end = static_cast<size_t>(cur[1]);
    if (sh.trailing > 0 && static_cast<size_t>(2 * sh.trailing + 1) < cur.size() &&
        cur[static_cast<size_t>(2 * sh.trailing)] >= 0 &&
        cur[static_cast<size_t>(2 * sh.trailing + 1)] > cur[static_cast<size_t>(2 * sh.trailing)]) {
      return end;
    }
    if (end >= t_.size() || end == 0) return end;
    if (!IsWordByte(static_cast<unsigned char>(t_[end - 1])) ||
        !IsWordByte(static_cast<unsigned char>(t_[end]))) {
      return end;
    }
    auto next = secretAt(end);
    if (!next || static_cast<size_t>(next->match[1]) <= end) return end;
    shape = next->shape;
    cur = next->match;
    c = least(shape, cur);
    merged = false;
    last_cross = -1;
  }
}

}  // namespace wispen::morvellanobserve
