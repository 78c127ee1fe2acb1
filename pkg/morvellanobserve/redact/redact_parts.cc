#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {
namespace {

// The rule loop of a pass over a long text runs part by part: each stretch
// of the text around needle hits, with enough hit-free lines on both sides
// that no rule reads past them, goes through every rule alone, and the text
// is rebuilt once from the rewritten stretches. A rule that rewrites a
// stretch then copies that stretch instead of the whole text, so the cost
// follows the text, not the text times the rules that fire. The answers are
// those of the rule loop over the whole text: a stretch whose rules read
// near its edges, or asked about the rest of the text, sends the pass back
// to the whole-text loop.
constexpr size_t kPartsFrom = size_t{32} << 10;
// Bytes kept before the line of the first hit of a stretch and after its
// last hit, beyond the line start and line end those bytes reach: the
// longest look of a rule past a match, with room for the match itself.
constexpr size_t kPartBefore = partWatch::kLook + 64;
constexpr size_t kPartAfter = partWatch::kLook + 512;
// Line ends kept after a stretch's last hit, for the command stretch (the
// line, the next one, and one more after blank space) of a line rule.
constexpr int kPartTrailingLines = 4;

struct textPart {
  size_t from = 0;
  size_t to = 0;
};

// The start of the line that holds position p.
size_t LineStartOf(std::string_view text, size_t p) {
  if (p == 0) return 0;
  const void* at = ::memrchr(text.data(), '\n', p);
  return at == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(at) - text.data()) + 1;
}

// The position after the `lines`-th newline at or after p (the text's end
// when there are fewer).
size_t AfterLines(std::string_view text, size_t p, int lines) {
  for (int k = 0; k < lines && p < text.size(); ++k) {
    size_t e = text.find('\n', p);
    p = e == std::string_view::npos ? text.size() : e + 1;
  }
  return std::min(p, text.size());
}

// Where a stretch whose last hit ends at `e` ends: after the line that
// `want` (a margin past e) falls in, and after the command stretch a line
// rule reads from a match there (the hit's line and three more).
size_t PartEnd(std::string_view text, size_t e, size_t want) {
  size_t to = AfterLines(text, want, 1);
  size_t lines = AfterLines(text, e, kPartTrailingLines);
  return std::max(to, lines);
}

// The needle that opens a private key block, whose match runs to its end
// line (or the end of the text) however far that is.
int KeyBlockNeedle(const redactEngine& engine) {
  const auto& needles = engine.scanner->needles();
  for (size_t i = 0; i < needles.size(); ++i) {
    if (needles[i].text == "-----BEGIN ") return static_cast<int>(i);
  }
  return -1;
}

// The stretches of `text` around its needle hits, in order and apart; each
// runs from a line start at least a margin before its first hit's line to
// the end of the line at least a margin after its last hit. Hits whose
// stretches would touch share one. Linear in the text.
std::vector<textPart> PartsAround(std::string_view text, const std::vector<redactHit>& hits,
                                  const redactEngine& engine) {
  static const int key_block = KeyBlockNeedle(engine);
  size_t n = text.size();
  std::vector<textPart> parts;
  size_t reach = 0;  // the end the current stretch was extended for
  for (const auto& h : hits) {
    auto s = static_cast<size_t>(h.start);
    size_t e = static_cast<size_t>(h.end);
    if (h.id == key_block) {
      // The block's match runs to its end line, or to the end of the text.
      size_t end = text.find("-----END ", e);
      e = end == std::string_view::npos ? n : end + 9;
    }
    size_t want = std::min(n, e + kPartAfter);
    bool joins = !parts.empty() && s <= parts.back().to + kPartBefore;
    if (!joins) {
      size_t line = LineStartOf(text, s);
      size_t from = LineStartOf(text, line > kPartBefore ? line - kPartBefore : 0);
      joins = !parts.empty() && from <= parts.back().to;
      if (!joins) {
        parts.push_back({from, PartEnd(text, e, want)});
        reach = want;
        continue;
      }
    }
    if (want > reach) {
      parts.back().to = std::max(parts.back().to, PartEnd(text, e, want));
      reach = want;
    }
  }
  if (parts.size() < 2) parts.clear();
  return parts;
}

}  // namespace

namespace detail {

// The rule loop by stretches (see above). Returns false, with `current` and
// the gate untouched, when the text is short, when its hits cover most of
// it, or when a stretch could not answer alone.
bool RulesOverParts(std::string& current, redactGate& gate, copyIndex* copies, bool& changed) {
  if (current.size() < kPartsFrom || gate.unfoldable()) return false;
  const redactEngine& engine = gate.e();
  std::vector<textPart> parts = PartsAround(current, gate.scan(), engine);
  if (parts.empty()) return false;
  struct doneP {
    std::string text;
    bool changed = false;
    partWatch watch;
    std::vector<redactHit> hits;  // the part's scan after its rules
  };
  std::vector<doneP> done(parts.size());
  bool hid = false;
  bool asked = false;
  const std::vector<redactHit>& hits = gate.scan();
  size_t h = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    const textPart& p = parts[k];
    std::string& text = done[k].text;
    text.assign(current, p.from, p.to - p.from);
    redactGate pg(text, true, engine);
    pg.seeded = true;
    // The part's hits are the text's own: every hit lies well inside a part.
    std::vector<redactHit> mine;
    while (h < hits.size() && static_cast<size_t>(hits[h].start) < p.to) {
      redactHit moved = hits[h++];
      moved.start -= static_cast<int>(p.from);
      moved.end -= static_cast<int>(p.from);
      mine.push_back(moved);
    }
    pg.adoptScan(std::move(mine));
    std::unique_ptr<copyIndex> pc = copies != nullptr ? copies->sibling() : nullptr;
    pg.copies = pc.get();
    partWatch& watch = done[k].watch;
    watch.bounded_start = p.from > 0;
    watch.bounded_end = p.to < current.size();
    size_t runs = seededRunsToEnd();
    done[k].changed = RulesOverText(text, pg, &watch);
    asked = asked || !watch.asks.empty();
    if (watch.crossed || (watch.bounded_end && seededRunsToEnd() != runs)) {
      return false;
    }
    hid = hid || pg.hid;
    done[k].hits = pg.scan();
  }
  // A slashed key pair in a part without "://" hides a match when another
  // part held one at that rule (the text between parts holds none: "://" is
  // a needle, so every one lies in a part).
  for (size_t k = 0; asked && !hid && k < done.size(); ++k) {
    for (size_t rule : done[k].watch.asks) {
      for (size_t q = 0; q < done.size() && !hid; ++q) {
        if (q != k && done[q].watch.heldSeparator(rule)) hid = true;
      }
      if (hid) break;
    }
  }
  if (hid) gate.hid = true;
  ++detail::passesByParts();
  std::vector<redactEdit> edits;
  size_t grown = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (done[k].changed) grown += done[k].text.size();
  }
  if (grown == 0) return true;
  std::string out;
  out.reserve(current.size() + grown);
  size_t copied = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!done[k].changed) continue;
    out.append(current, copied, parts[k].from - copied);
    size_t at = out.size();
    out.append(done[k].text);
    edits.push_back({parts[k].from, parts[k].to, at, done[k].text.size()});
    copied = parts[k].to;
  }
  out.append(current, copied, std::string::npos);
  current.swap(out);
  // The new text's scan is the parts' scans moved to their new places.
  std::vector<redactHit> moved;
  moved.reserve(hits.size() + 16);
  long long shift = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    long long base = static_cast<long long>(parts[k].from) + shift;
    for (redactHit hit : done[k].hits) {
      hit.start += static_cast<int>(base);
      hit.end += static_cast<int>(base);
      moved.push_back(hit);
    }
    if (done[k].changed) {
      shift += static_cast<long long>(done[k].text.size()) -
               static_cast<long long>(parts[k].to - parts[k].from);
    }
  }
  gate.setText(current);
  gate.adoptScan(std::move(moved));
  changed = true;
  return true;
}

}  // namespace detail

}  // namespace wispen::morvellanobserve
