// Where a seeded search starts: the line starts, the needle places and the
// lines around them that the rules' programs are tried from.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/redact/redact_seeded.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {

int redactLineStarts::before(int p) {
  int b = p;
  while (b > 0 && t_[static_cast<size_t>(b - 1)] != '\n' && b != scanned_) --b;
  int answer = b;
  if (b == scanned_ && b > 0 && t_[static_cast<size_t>(b - 1)] != '\n') answer = lineAt_;
  scanned_ = p;
  lineAt_ = answer;
  return answer;
}

int lineStartBound(std::string_view text, int s) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (s >= 4) {
    std::string_view w = text.substr(static_cast<size_t>(s - 4), 4);
    if (lower(w[0]) == 's' && lower(w[1]) == 'e' && lower(w[2]) == 't' && w[3] == '-') s -= 4;
  }
  if (s > 0) {
    char c = text[static_cast<size_t>(s - 1)];
    if (c == '"' || c == '\'' || c == '`') --s;
  }
  while (s > 0) {
    char c = text[static_cast<size_t>(s - 1)];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
    --s;
  }
  return s - 10 > 0 ? s - 10 : 0;
}

namespace {

// The first hit whose start is at or above `bound`, given that none below
// `lo` is: a search that gallops from `lo`, so that a source sought again
// and again with rising bounds (once per match) pays for the distance it
// moves rather than a search over every hit each time.
size_t FirstHitAtOrAbove(const std::vector<redactHit>& hits, int bound, size_t lo = 0) {
  size_t n = hits.size();
  size_t hi = lo;
  for (size_t step = 1; hi < n && hits[hi].start < bound; step *= 2) {
    lo = hi + 1;
    hi = lo + step;
  }
  hi = std::min(hi, n);
  return static_cast<size_t>(
      std::lower_bound(hits.begin() + static_cast<std::ptrdiff_t>(lo),
                       hits.begin() + static_cast<std::ptrdiff_t>(hi), bound,
                       [](const redactHit& h, int b) { return h.start < b; }) -
      hits.begin());
}

}  // namespace

void redactPlaces::seek(int bound) {
  // Bounds rise from one search of a walk to the next: the answer for the
  // last bound is where no lower hit can be.
  size_t lo = sought_ && bound >= from_ ? first_ : 0;
  from_ = bound;
  i_ = FirstHitAtOrAbove(hits_, bound, lo);
  first_ = i_;
  sought_ = true;
  label_ = -1;
}

std::optional<seedWindow> redactPlaces::next(int a) {
  int n = static_cast<int>(t_.size());
  for (;;) {
    int s;
    if (label_ >= 0) {
      s = label_;
      label_ = -1;
    } else {
      if (i_ >= hits_.size()) return std::nullopt;
      const redactHit& h = hits_[i_++];
      if (!mask_.has(h.id) || !passes(*rule_.needles, engine_, t_, h, true)) continue;
      s = startFor(rule_, t_, h, from_, boundary_);
      if (s < 0) continue;
      if (rule_.start == startAtParam && s < n &&
          (t_[static_cast<size_t>(s)] == '?' || t_[static_cast<size_t>(s)] == '&')) {
        label_ = startFor(rule_, t_, h, s + 1, boundary_);
      }
    }
    if (s < a || s >= n || static_cast<uint8_t>(t_[static_cast<size_t>(s)]) >= 128) continue;
    // A start where no match can begin adds nothing to either search (its
    // threads die without stopping any other), and the test answers true
    // wherever it would read to the text's end, so no search's sense of
    // that end changes either.
    if (rule_.startTest != nullptr && !rule_.startTest(t_, static_cast<size_t>(s))) continue;
    return seedWindow{s, s};
  }
}

void redactLines::seek(int bound) {
  size_t lo = sought_ && bound >= from_ ? first_ : 0;
  from_ = bound;
  i_ = FirstHitAtOrAbove(hits_, bound, lo);
  first_ = i_;
  sought_ = true;
  lines_.reset();
}

std::optional<seedWindow> redactLines::next(int a) {
  while (i_ < hits_.size()) {
    const redactHit& h = hits_[i_++];
    if (!mask_.has(h.id) || h.start < a || !passes(set_, engine_, t_, h, true)) continue;
    int first = std::max(from_, lines_.before(lineStartBound(t_, h.start)));
    return seedWindow{first, h.start};
  }
  return std::nullopt;
}

int stretchFor(const redactionRule& rule, std::string_view folded, const redactHit& hit,
               redactLineStarts& lines) {
  auto walk = [&](bool (*cls)(uint8_t)) {
    int r = hit.start;
    while (r > 0 && cls(static_cast<uint8_t>(folded[static_cast<size_t>(r - 1)]))) --r;
    return r;
  };
  switch (rule.start) {
    case startAtOffset:
      return hit.start - rule.offset;
    case startAtFlag:
    case startAtFlagValue:
      return startFor(rule, folded, hit, 0, false);
    case startAtLine:
      return lines.before(lineStartBound(folded, hit.start));
    case startAtLabel:
      return walk(isLabelByte);
    case startAtScheme:
      return walk(isSchemeByte);
    case startAtParam: {
      int r = walk(isLabelByte);
      if (r > 0 && (folded[static_cast<size_t>(r - 1)] == '?' ||
                    folded[static_cast<size_t>(r - 1)] == '&')) {
        return r - 1;
      }
      return r;
    }
  }
  redactFatal("no start for a redaction rule");
}

void redactFoldedPlaces::seek(int bound) {
  from_ = bound;
  i_ = 0;
  while (i_ < folded_.hits.size() && folded_.original(folded_.hits[i_].start) < bound) ++i_;
  lines_.reset();
}

std::optional<seedWindow> redactFoldedPlaces::next(int a) {
  while (i_ < folded_.hits.size()) {
    const redactHit& h = folded_.hits[i_++];
    if (!mask_.has(h.id) || !passes(*rule_.needles, engine_, folded_.text, h, true)) continue;
    int first = stretchFor(rule_, folded_.text, h, lines_);
    if (first < 0 && rule_.start != startAtOffset) continue;
    int last = folded_.original(h.start);
    if (last < a) continue;
    int mapped = first < 0 ? first : folded_.original(first);
    return seedWindow{std::max(from_, mapped), last};
  }
  return std::nullopt;
}

void ruleMatches(redactGate& gate, const redactionRule& rule, redactSlot& slot,
                 const std::function<bool(const regex::Match&)>& consumer) {
  std::string_view text = gate.text();
  const redactEngine& engine = gate.e();
  const idSet& mask = engine.setMasks[static_cast<size_t>(rule.needles->id)];
  slot.prepare(rule);
  const redactProgram& prog = redactProgramFor(rule.expr);
  if (!gate.gated()) {
    // Without gates: every match of the pattern, leftmost first, none
    // overlapping.
    const regex::Regex& re = rule.pattern();
    size_t pos = 0;
    regex::Match m;
    while (pos <= text.size() && re.FindAt(text, pos, &m)) {
      m.resize(static_cast<size_t>(prog.nmatch), -1);
      if (!consumer(m)) return;
      auto ms = static_cast<size_t>(m[0]);
      auto me = static_cast<size_t>(m[1]);
      pos = me > ms ? me : ms + 1;
    }
    return;
  }
  const auto& hits = gate.scan();
  if (rule.needles->folded && gate.unfoldable()) {
    const redactFolded& folded = gate.foldedSpelling();
    // Only the folded spelling's hits count; nothing else is tried.
    if (folded.found.meets(mask)) {
      redactFoldedPlaces seeds(rule, engine, folded, mask);
      prog.all(text, seeds, consumer);
    }
    return;
  }
  // The hits' needle ids are those of the gate's scan.
  idSet found;
  for (const auto& h : hits) found.add(h.id);
  if (!found.meets(mask)) return;
  if (rule.start == startAtLine) {
    redactLines seeds(engine, text, hits, mask, *rule.needles);
    prog.all(text, seeds, consumer);
    return;
  }
  // Anchored tries from each start while their cost stays within budget.
  std::vector<int> starts;
  size_t budget = 8 * text.size() + 16384, cost = 0;
  bool over = false;
  for (const auto& h : hits) {
    if (!mask.has(h.id) || !passes(*rule.needles, engine, text, h, true)) continue;
    int s = startFor(rule, text, h, 0, slot.boundary);
    if (s < 0 || (!starts.empty() && starts.back() == s)) continue;
    starts.push_back(s);
    size_t c = text.size() - static_cast<size_t>(s);
    cost += opensParam(rule, text, static_cast<size_t>(s)) ? 2 * c : c;
    if (cost > budget) {
      over = true;
      break;
    }
  }
  if (starts.empty()) return;
  if (over || gate.seeded) {
    redactPlaces seeds(rule, engine, text, hits, mask, slot.boundary);
    prog.all(text, seeds, consumer);
    return;
  }
  // Per-start anchored matching: each start's match begins exactly there.
  auto anchored_at = [&](int s) -> std::optional<regex::Match> {
    regex::Match m;
    std::string_view sub = text.substr(static_cast<size_t>(s));
    if (!slot.anchored->FindAt(sub, 0, &m, regex::Anchor::kAnchorStart)) return std::nullopt;
    for (int& v : m) {
      if (v >= 0) v += s;
    }
    m.resize(static_cast<size_t>(prog.nmatch), -1);
    return m;
  };
  int resume = 0, failed = -1;
  for (const auto& h : hits) {
    if (!mask.has(h.id) || h.start < resume || !passes(*rule.needles, engine, text, h, true)) {
      continue;
    }
    int s = startFor(rule, text, h, resume, slot.boundary);
    if (s < 0 || s == failed) continue;
    auto m = anchored_at(s);
    if (!m && opensParam(rule, text, static_cast<size_t>(s))) {
      s = startFor(rule, text, h, s + 1, slot.boundary);
      if (s < 0) continue;
      m = anchored_at(s);
    }
    if (m) {
      resume = (*m)[1];
      if (!consumer(*m)) return;
    } else {
      failed = s;
    }
  }
}

}  // namespace wispen::morvellanobserve
