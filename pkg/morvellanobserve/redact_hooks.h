// Connection points to the credential scrubber and the string cap used by the
// event sanitiser and the line fitter. Each is a replaceable process-wide
// function so the writer's road can run before the scrubber is linked in;
// once it is, these forward to `redactString`, `TruncateString` and
// `SanitizeMap` of the redaction layer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::morvellanobserve {

// The text with every recognised credential replaced by "[REDACTED]".
// Default: the text unchanged (no scrubber linked).
std::string DefaultRedactStringHook(std::string_view text);
inline std::function<std::string(std::string_view)> RedactStringHook = DefaultRedactStringHook;

// The text cut to fit `maximum` bytes: unchanged when it fits; above 31 cut
// at a character boundary at or before maximum - 15 with "...[truncated]"
// appended; 1 to 31 cut at a boundary without a marker; below 1 empty.
std::string DefaultTruncateStringHook(std::string_view text, int maximum);
inline std::function<std::string(std::string_view, int)> TruncateStringHook =
    DefaultTruncateStringHook;

// A free-form JSON value sanitised: every text scrubbed (with `redact`) and
// capped at `maximum`; containers walked. Default: that walk without the
// secret-name rules.
json::Value DefaultSanitizeValueHook(const json::Value& value, bool redact, int maximum);
inline std::function<json::Value(const json::Value&, bool, int)> SanitizeValueHook =
    DefaultSanitizeValueHook;

// Whether the text is a command-line flag naming a secret ("--password").
// Default: a small built-in word list.
bool DefaultSecretFlagHook(std::string_view text);
inline std::function<bool(std::string_view)> SecretFlagHook = DefaultSecretFlagHook;

// Redacted first when `redact` is set, then cut to `maximum`.
std::string CleanText(std::string_view text, int maximum, bool redact);

}  // namespace wispen::morvellanobserve
