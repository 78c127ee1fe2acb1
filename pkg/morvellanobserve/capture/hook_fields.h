// Small helpers the hook handler builds its event maps with: the collection
// method of a platform word, the agent launcher found in the environment,
// summaries of base64 payloads in tool results, and the retained content and
// diff sections. Pure functions over texts and decoded JSON values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// "plugin" for the plug-in runtimes (pi, amp, omo, omp, kilo, cline, prime,
// openclaw, opencode, kilo_code), "" for a blank word, else "hook"; the word
// is trimmed and lower-cased first.
std::string CollectionMethodForPlatform(std::string_view platform);

// The Orca launcher as a user agent when the environment (read through
// `lookup`, every value trimmed) shows it; the version cleaned and cut to 64.
std::optional<UserAgentInfo> OrcaUserAgent(
    const std::function<std::string(const char*)>& lookup);

// A copy of a tool result whose "file" object holds a standard base64
// "base64" text, with that text replaced by "bytes", "sha256" and, when the
// media decoder reads text from it, "text"; any other value unchanged.
json::Value SummarizeFileMedia(const json::Value& result);

// A copy of a list of content parts with every part that carries base64
// data (type image, resource or blob, or a "data" / "source" payload)
// replaced by {"type", "bytes", "sha256"}; other parts unchanged.
json::Value SummarizeEncodedContent(const json::Value& parts);

// The "content" section of a text: retention, included, hash, bytes and,
// when true, truncated and redacted; null for an empty text.
json::Value RetainedContentFields(std::string_view text, int64_t limit);

// {"diff", "diff_hash", "diff_bytes"}: the diff redacted and cut to `limit`,
// the SHA-256 of the redacted whole diff and the diff's byte count; null for
// an empty diff.
json::Value RetainedDiffFields(std::string_view diff, int64_t limit);
// The same over a diff it takes: a diff the scrubber leaves as it is becomes
// the kept text without a copy.
json::Value RetainedOwnDiffFields(std::string diff, int64_t limit);

// The text of a usable identifier (a text, or an integer number), else "".
std::string identifierString(const json::Value& value);

}  // namespace wispen::morvellanobserve
