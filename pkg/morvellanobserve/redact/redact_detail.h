// Internals of the redaction passes that the tests compare against.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"

namespace wispen::morvellanobserve::detail {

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

}  // namespace wispen::morvellanobserve::detail
