// The event sanitiser: every text member of an `Event` scrubbed and capped,
// the structured sub-records rebuilt clean, carried excerpts re-cleaned, new
// excerpts added by the excerpter, and an event whose encoding is still too
// long marked `field_truncated` (cutting the line is the fitter's work).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/sanitize/excerpt.h"

namespace wispen::morvellanobserve {

// The sanitised copy of `event`. `maximum` is the byte bound of the whole
// encoded event (0 or below: no bound); `output_cap`, when positive, is a
// separate cap for gen_ai.output; `excerpter` may be null. Never fails.
Event SanitizeEventWith(Event event, int64_t maximum, bool redact, int64_t output_cap,
                        const Excerpter* excerpter);
// The same sanitising done on `event` itself, sparing a writer that owns the
// event the moves in and out.
void SanitizeEventInPlace(Event& event, int64_t maximum, bool redact, int64_t output_cap,
                          const Excerpter* excerpter);

// An http(s) URL with a host is scrubbed and cut to 2048 bytes; any other
// path (a file path) is only cut.
std::string toolPath(std::string_view path, bool redact);

// Fresh copies of the typed sub-records: every text valid UTF-8, scrubbed
// with `redact` and cut to `cap` (4096 when 0 or below), whole numbers
// brought into the range a JSON round trip keeps, non-finite floats dropped,
// free-form values sanitised recursively. Absent stays absent.
Boxed<RunInfo> SanitizeRun(const Boxed<RunInfo>& run, bool redact, int cap);
Boxed<VCSInfo> SanitizeVCS(const Boxed<VCSInfo>& vcs, bool redact, int cap);
Boxed<MCPInfo> SanitizeMCP(const Boxed<MCPInfo>& mcp, bool redact, int cap);
SystemContextInfo sanitizeSystemContext(const SystemContextInfo& sc, bool redact, int cap);
Boxed<GenAIInfo> SanitizeGenAI(const Boxed<GenAIInfo>& gen_ai, bool redact, int cap);
// `*gen_ai = *SanitizeGenAI(gen_ai, ...)` done in place, copying no text that
// comes back unchanged.
void SanitizeGenAIInPlace(GenAIInfo& gen_ai, bool redact, int cap);

// The text with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD.
std::string jsonString(std::string_view text);
// A whole number as it survives a round trip through a 64-bit float; nullopt
// when that lies outside the signed 64-bit range.
std::optional<int64_t> integer(int64_t value);

}  // namespace wispen::morvellanobserve
