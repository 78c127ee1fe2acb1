// Internals of the redaction passes that the tests compare against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"

namespace wispen::morvellanobserve {

// What the rule loop over a part of a larger text saw beyond the bytes it
// rewrote, so the caller can tell whether the part's edges could have
// changed an answer: the first match start and the furthest byte read by a
// match or a command stretch, and whether a rule asked about "://" in the
// whole text while the part held none.
struct partWatch {
  // How far a rule may read beyond a match: the 1024-byte quote, tail and
  // substitution walks, and the short label and key-pair looks.
  static constexpr size_t kLook = 1100;
  bool bounded_start = false;  // the part does not begin the text
  bool bounded_end = false;    // the part does not end the text
  size_t first_start = SIZE_MAX;
  size_t furthest = 0;
  size_t stretch_end = 0;
  bool crossed = false;
  // The rule being applied, the rules that asked whether the whole text held
  // "://" while the part held none (the answer only decides whether another
  // pass is needed, so it can wait until every part is done), and whether
  // the part held "://" before each rule: (first rule, held) from that rule on.
  size_t rule = 0;
  std::vector<size_t> asks;
  std::vector<std::pair<size_t, bool>> seps;
  void noteSeparator(size_t from_rule, std::string_view text) {
    bool held = text.find("://") != std::string_view::npos;
    if (seps.empty() || seps.back().second != held) seps.emplace_back(from_rule, held);
  }
  // Whether the part held "://" when rule `k` was given it.
  bool heldSeparator(size_t k) const {
    bool held = false;
    for (const auto& [from, h] : seps) {
      if (from > k) break;
      held = h;
    }
    return held;
  }
  // A match (or the span it replaced) from `from` to `to`.
  void saw(size_t from, size_t to) {
    first_start = std::min(first_start, from);
    furthest = std::max(furthest, to);
  }
  // A command stretch that ended at `end`: it must have found its own end.
  void stretch(size_t end) { stretch_end = std::max(stretch_end, end); }
  // After a rule over a text of `size` bytes: whether what it read stayed
  // clear of the part's edges. Starts the next rule's reading afresh.
  bool within(size_t size) {
    if ((bounded_start && first_start < kLook) ||
        (bounded_end && (furthest + kLook > size || stretch_end >= size))) {
      crossed = true;
    }
    first_start = SIZE_MAX;
    furthest = 0;
    stretch_end = 0;
    return !crossed;
  }
};

namespace detail {

// The blanks and quotes the rules read around a match.
inline bool isRuleBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool isRuleQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
inline std::string_view trimLeftRuleBlanks(std::string_view s) {
  while (!s.empty() && isRuleBlank(s[0])) s.remove_prefix(1);
  return s;
}

// redactString with every rule of a pass run over the whole text, one rule
// after the other, never part by part: the reference the part-by-part loop
// must agree with byte for byte.
std::string redactStringWhole(std::string_view text, bool gated = true);

// mayHoldRedactNeedle's answer for `text`, found 32 places at a time where
// the processor has AVX2.
bool mayHoldNeedleWide(std::string_view text);

// mayHoldRedactNeedle's answer for `text`, searching less of a long text
// that begins as the last long one this thread found no needle in.
bool mayHoldNeedleRemembering(std::string_view text);

// The steps of a pass after its rules, each recording the spans it
// rewrote in `edits` (empty, with an empty string returned, when the text
// stays as it was), so the caller can carry the needle scan over the
// rewrite instead of scanning the text again.
//
// Secrets glued to markers (the first half of redactAfterMarkers), given
// the text's needle scan: the text and whether a slashed key pair was hidden.
std::pair<std::string, bool> redactGluedAfterMarkers(std::string_view text,
                                                     const std::vector<redactHit>& hits,
                                                     std::vector<redactEdit>& edits);
// The curl line rules over commands that start right after a marker (the
// second half of redactAfterMarkers).
std::string redactLinesAfterMarkers(std::string_view text, std::vector<redactEdit>& edits);
// replaceAssignedMarked with its spans; the flag says a copy was glued. With
// values shorter than 8 bytes the spans are not known: `known` is then false
// and the text is returned whatever changed. `table`, when given, is a prefix
// table over exactly `values` that the caller already holds.
std::pair<std::string, bool> replaceAssignedEdits(std::string_view text,
                                                  const std::set<std::string>& values,
                                                  std::vector<redactEdit>& edits, bool& known,
                                                  const prefixTable* table = nullptr);
// redactUserinfoAfterMarkers with its spans.
std::string redactUserinfoEdits(std::string_view text, std::vector<redactEdit>& edits);

// How many passes on this thread ran their rules part by part (rather than
// over the whole text), so a test can tell that it exercised that loop.
size_t& passesByParts();

// Every credential rule of the table, in order, over the gate's text, which
// `current` holds and which each rewrite replaces. Returns whether the text
// changed. With a watch, stops as soon as a rule read too near an edge of
// the part the text is (the watch then says so).
bool RulesOverText(std::string& current, redactGate& gate, partWatch* watch);

// The rule loop of a pass over a long text, stretch by stretch (see
// redact_parts.cc). Returns false, with `current` and the gate untouched,
// when the text is short, when its hits cover most of it, or when a stretch
// could not answer alone.
bool RulesOverParts(std::string& current, redactGate& gate, copyIndex* copies, bool& changed);

}  // namespace detail

}  // namespace wispen::morvellanobserve
