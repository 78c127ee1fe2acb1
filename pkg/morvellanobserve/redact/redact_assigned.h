// Capture of secret values assigned in a text (the value after a secret key)
// and their replacement wherever else they occur in the same text.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/redact/redact_needles.h"

namespace wispen::morvellanobserve {

// Runs the assignment rule over the gate's text and adds every captured
// value (over 7 bytes, not "[REDACTED]", not an auth scheme word, not a
// command substitution) to `captured`. Returns whether a quoted key was met.
bool captureAssigned(redactGate& gate, std::set<std::string>& captured);
// The same into values kept in byte order without repeats, as a set holds
// them: a text dense with assignments captures a value per line, and one
// contiguous list costs far less memory traffic than a tree node for each.
bool captureAssigned(redactGate& gate, std::vector<std::string>& captured);

// Adds `found` (views of any text) to `captured` (in byte order, no
// repeats), keeping that order; what a set's inserts would give.
void mergeCaptured(std::vector<std::string>& captured, std::vector<std::string_view> found);

// Every occurrence of every captured value replaced by "[REDACTED]", the
// longest value winning at each position; the flag tells whether anything
// changed.
std::pair<std::string, bool> replaceAssigned(std::string_view text,
                                             const std::set<std::string>& captured);

}  // namespace wispen::morvellanobserve
