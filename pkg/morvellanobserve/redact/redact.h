// The credential scrubber every sanitiser ends in: up to eight passes of the
// credential rules over a text, captured assigned values hidden wherever they
// recur, secrets glued to an earlier replacement, and URL passwords after a
// redacted label. Shared tables are built on first use and only read after.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

// The text with every credential the rules recognise replaced by
// "[REDACTED]". Every caller passes gated = true; with false every rule is
// tried without consulting the needles. Never fails: any text, also invalid
// UTF-8 or text with NUL bytes, comes back scrubbed; a text without secrets
// comes back byte for byte.
std::string redactString(std::string_view text, bool gated = true);

// One pass: the text after it and whether another pass may find more.
std::pair<std::string, bool> redactPass(std::string_view text, bool gated);

// Every match of `rule` over the gate's text handled (replaced, kept, and for
// whole-line rules the rest of the command line scrubbed). Returns the gate's
// text unchanged when nothing was redacted.
std::string apply(redactGate& gate, const redactionRule& rule, redactSlot& slot);

// `rule` (a row of the table) applied alone to `text` through `apply`, the
// same function the full pass uses: with gated, from its needle hits; without,
// over every match of its pattern. Whole-line rules clean the rest of their
// command line and token rules run their adjacency chains either way.
std::string applyRuleGated(const redactionRule& rule, std::string_view text);
std::string applyRuleUngated(const redactionRule& rule, std::string_view text);

// The option pattern of a whole-line rule: its pattern without the curl
// lead-in. A whole-line rule without that lead-in is fatal.
const regex::Regex& flagPattern(const redactionRule& rule);

// The end of the command stretch that starts at `p`: the line holding p, the
// next line, and after blank space one more line.
size_t commandLineEnd(std::string_view text, size_t p);

// Whether `pattern` is the access-key pair rule's and the secret part of `m`
// holds a '/'.
bool slashedAWSSecret(const regex::Regex& pattern, std::string_view text, const regex::Match& m);
// The same test by rule.
bool slashedAWSSecretOf(const redactionRule& rule, std::string_view text, const regex::Match& m);

// The credential after an authorization scheme word that ends at `p`
// ("Basic" in "Authorization: Basic dXNl…"): its start and end, or -1 twice.
std::pair<int, int> authorizationCredentialCopy(std::string_view text, std::string_view scheme,
                                                size_t p);

// The captured values replaced wherever they occur (longest first); the flag
// says a replacement now sits right after a word byte.
std::pair<std::string, bool> replaceAssignedMarked(std::string_view text,
                                                   const std::set<std::string>& values);
// Whether hiding copies of `values` may have cut into or created another
// rule's match.
bool copyHidesMatch(const std::set<std::string>& values, bool glued);
// How many "[REDACTED]" markers sit right after a word byte.
size_t markersAfterWords(std::string_view text);

// URL passwords after a redacted scheme-like label ("[REDACTED]://user:pw@")
// replaced; the text unchanged when there is none.
std::string redactUserinfoAfterMarkers(std::string_view text);

// Secrets glued to the end of an earlier replacement ("[REDACTED]" followed
// by a word byte) redacted: a follower rule's match or a chain of vendor
// tokens, then the curl line rules over a command that starts there. Returns
// the text and whether an access-key pair with a slashed secret was redacted.
std::pair<std::string, bool> redactAfterMarkers(std::string_view text);
std::string redactLinesAfterMarkers(std::string_view text);
// The position after the first "[REDACTED]" at or after `p` that is followed
// by a word byte, or -1.
int markerBeforeWord(std::string_view text, size_t p);

}  // namespace wispen::morvellanobserve
