// Capture of secret values assigned in a text (the value after a secret key)
// and their replacement wherever else they occur in the same text.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/morvellanobserve/redact_needles.h"

namespace wispen::morvellanobserve {

// Runs the assignment rule over the gate's text and adds every captured
// value (over 7 bytes, not "[REDACTED]", not an auth scheme word, not a
// command substitution) to `captured`. Returns whether a quoted key was met.
bool captureAssigned(redactGate& gate, std::set<std::string>& captured);

// Every occurrence of every captured value replaced by "[REDACTED]", the
// longest value winning at each position; the flag tells whether anything
// changed.
std::pair<std::string, bool> replaceAssigned(std::string_view text,
                                             const std::set<std::string>& captured);

}  // namespace wispen::morvellanobserve
