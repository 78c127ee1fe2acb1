#include "pkg/morvellanobserve/redact_chains.h"

#include <algorithm>
#include <mutex>

#include "pkg/morvellanobserve/redact_values.h"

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

}  // namespace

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
        a->shapes.push_back(redactShape{static_cast<int>(i), mask, r.offset, r.shape == shapeJWT});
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
                         const std::vector<redactHit>& hits)
    : engine_(engine), adj_(adjacency()), t_(text), hits_(hits) {}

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

std::optional<redactSecret> redactChain::secretAt(size_t a) {
  if (auto it = secrets_.find(a); it != secrets_.end()) return it->second;
  std::optional<redactSecret> answer;
  for (size_t s = 0; s < adj_.shapes.size() && !answer; ++s) {
    const redactShape& shape = adj_.shapes[s];
    if (!hasNeedleAt(shape.needles, a + static_cast<size_t>(shape.offset))) continue;
    if (auto m = find(shape.rule, a, t_.size()); m && (*m)[1] > (*m)[0]) {
      answer = redactSecret{static_cast<int>(s), std::move(*m)};
    }
  }
  secrets_.emplace(a, answer);
  return answer;
}

std::optional<redactFollowerMatch> redactChain::followerAt(size_t a) {
  const auto& rules = redactionRules();
  for (const redactFollower& f : adj_.followers) {
    if (f.kind == followLine || a >= t_.size()) continue;
    const redactionRule& rule = rules[static_cast<size_t>(f.rule)];
    size_t cut = t_.size();
    if (f.kind == followScheme) {
      if (!IsAsciiLetter(static_cast<unsigned char>(t_[a]))) continue;
      size_t b = a;
      while (b < t_.size() && isSchemeByte(static_cast<uint8_t>(t_[b]))) ++b;
      if (t_.substr(b, 3) != "://") continue;
      cut = b + 3;
      while (cut < t_.size() && !IsSpace(static_cast<unsigned char>(t_[cut])) && t_[cut] != '/') {
        ++cut;
      }
    } else {
      if (!hasNeedleAt(f.needles, a)) continue;
      size_t p = a + rule.needles->needles[0].size();
      if (p >= t_.size() || (t_[p] != ' ' && t_[p] != '\t')) continue;
      while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
      while (p < t_.size() && !IsSpace(static_cast<unsigned char>(t_[p]))) ++p;
      cut = std::min(p + 1, t_.size());
    }
    auto m = find(f.rule, a, cut);
    if (!m) continue;
    redactSlot& slot = *engine_.rules[static_cast<size_t>(f.rule)];
    if (keeps(rule, t_, *slot.anchored, *m)) continue;
    return redactFollowerMatch{std::move(*m), redactUse{slot.anchored, &rule}};
  }
  return std::nullopt;
}

size_t redactChain::run(
    int s, const regex::Match& m,
    const std::function<bool(const redactUse&, const regex::Match&)>& consumer) {
  regex::Match cur = m;
  int shape = s;
  while (true) {
    if (!consumer(use(shape), cur)) return static_cast<size_t>(cur[1]);
    auto end = static_cast<size_t>(cur[1]);
    if (end >= t_.size() || end == 0) return end;
    if (!IsWordByte(static_cast<unsigned char>(t_[end - 1])) ||
        !IsWordByte(static_cast<unsigned char>(t_[end]))) {
      return end;
    }
    auto next = secretAt(end);
    if (!next || static_cast<size_t>(next->match[1]) <= end) return end;
    shape = next->shape;
    cur = next->match;
  }
}

}  // namespace wispen::morvellanobserve
