// Fitting a serialised event line under the line cap, and the summaries of
// long texts an event keeps (`ContentInfo`) with the helpers that write
// excerpt members into decoded events and gather plain model text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// Given an id, the event serialised again carrying it in `event.id`.
using StampFunc = std::function<Result<std::string>(std::string_view id)>;

// The line to write: unchanged when it fits `cap`; otherwise decoded and cut
// in four steps (raw and long message; excerpts; retained texts; the minimal
// event), re-serialised with keys in byte order after each step and marked
// `field_truncated`. With a stamp, the id of the line before stamping is put
// in when the stamped line still fits. Fails with "decode oversized event:
// ..." for a line that is not a JSON object and "event exceeds N bytes after
// truncation" when even the minimal event is too long; never returns a line
// longer than the cap.
Result<std::string> FitEventLine(std::string_view line, int64_t cap, const StampFunc& stamp);

// The summary of a kept long text: nothing for an empty text; otherwise
// retention "full", included, whether redaction changed it, the SHA-256 of
// the redacted text, its length before redaction and, when `cap` is positive
// and smaller than the text, truncated. Texts over 2048 bytes keep the text
// and its redacted form in memory for excerpt cutting.
std::optional<ContentInfo> RetainedContent(std::string_view text, int64_t cap);

// Writes `excerpts` (when any) and `scan` (when present) into a decoded
// content object.
void setExcerptFields(json::Value* object, const std::vector<ContentExcerpt>& excerpts,
                      const std::optional<ExcerptScanInfo>& scan);

// Appends the trimmed, non-blank texts of `value` (model messages in their
// several shapes) whose role matches `role` (any when empty) and whose part
// type is `part_type`.
void collectGenAIText(const json::Value* value, std::string_view role, std::string_view part_type,
                      std::vector<std::string>* out);

}  // namespace wispen::morvellanobserve
