// Secret names, the length cap with its truncation marker, and the sanitisers
// that walk decoded JSON values: values under secret-named keys (or after a
// secret-naming flag in an argument list) are hidden, every other text is
// scrubbed with `redactString` and capped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

// The cap a sanitiser uses when it is given a maximum of 0 or less.
inline constexpr int kDefaultSanitizeCap = 4096;

// Whether `name` is secret, and whether numbers under it are harmless
// ("max_tokens" is secret only for values that are not numbers).
std::pair<bool, bool> secretKeyName(std::string_view name);
// Whether the text under `name` must be hidden: the name is secret, the text
// is not a number under a name whose numbers are harmless, and it is not an
// auth scheme word alone or followed by "[REDACTED]".
bool isSecretText(std::string_view name, std::string_view text);
// Whether a value must be hidden because of its name. `value` null means
// absent; a string is judged by `isSecretText`, a number is harmless under
// names such as "usage_tokens".
bool IsSecretField(std::string_view name, const json::Value* value);
bool IsSecretField(std::string_view name, std::string_view text);
template <class T>
requires std::is_arithmetic_v<T>
bool IsSecretField(std::string_view name, T) {
  auto [secret, harmless] = secretKeyName(name);
  return secret && !harmless;
}

// Digits, at most one '.', a '-' only first, and at least one digit.
bool isPlainNumber(std::string_view text);
// A JSON number: optional '-', '0' or a digit run, optional fraction and
// exponent, nothing else.
bool isJSONNumber(std::string_view text);

// The text cut to fit `maximum` bytes: unchanged when it fits; above 31 cut
// at a character boundary at or before maximum - 15 and "...[truncated]"
// appended (at most maximum - 1 bytes); 1 to 31 cut at a boundary without a
// marker; below 1 the empty text. Continuation bytes are never split.
std::string TruncateString(std::string_view text, int maximum);
// `text = TruncateString(text, maximum)` without a second buffer.
void TruncateStringInPlace(std::string& text, int maximum);
// `TruncateString` of the text, redacted first when `redact` is set.
std::string CleanString(std::string_view text, int maximum, bool redact);
// `text = CleanString(text, maximum, redact)`, leaving a text that would come
// back unchanged as it is (without a copy).
void CleanStringInPlace(std::string& text, int maximum, bool redact);
// The redacted text, redacting only a long enough prefix of a text much
// longer than `maximum`.
std::string redactBeforeCut(std::string_view text, int maximum);
// A byte string cleaned: valid UTF-8 as text by `CleanString`; other bytes
// redacted (with `redact`) and cut to `cap` bytes without a marker. Absent
// stays absent.
std::optional<std::string> cleanBytes(const std::optional<std::string>& bytes, int cap,
                                      bool redact);

// A copy of the object's members sanitised: texts under secret names become
// "[REDACTED]", every other text is scrubbed (with `redact`) and capped at
// `maximum` (4096 when 0 or less), lists under secret names lose all their
// texts, nested objects and lists are sanitised alike; numbers, booleans and
// null pass (an invalid number text becomes null).
json::Value SanitizeMap(const json::Value& object, bool redact, int maximum);
std::map<std::string, json::Value> SanitizeMap(const std::map<std::string, json::Value>& map,
                                               bool redact, int maximum);
// A copy of the list sanitised; a text right after a secret-naming flag
// ("--password", "--api-key") becomes "[REDACTED]".
json::Value SanitizeSlice(const json::Value& list, bool redact, int maximum);
std::vector<json::Value> SanitizeSlice(const std::vector<json::Value>& list, bool redact,
                                       int maximum);
// The same as `value = SanitizeMap(value, ...)` for an object and
// `value = SanitizeSlice(value, ...)` for an array, done in place: texts that
// come back unchanged are not copied.
void SanitizeMapInPlace(json::Value& object, bool redact, int maximum);
void SanitizeMapInPlace(std::map<std::string, json::Value>& map, bool redact, int maximum);
void SanitizeSliceInPlace(json::Value& list, bool redact, int maximum);
// Every text in the value scrubbed and capped at `cap`, whatever its key. A
// cleaned value (CleanedValue) is cleaned again like any other.
json::Value cleanAll(const json::Value& value, int cap);
// The value, already cleaned by its producer (cleanAll with a limit of its
// own), marked so that SanitizeMap keeps it as it is: it encodes exactly as
// the value itself. Under a member name that looks secret it is sanitised
// like any other value. The mark rides in the value's source-text slot with a
// text no JSON reader produces, and copies keep it.
json::Value CleanedValue(json::Value cleaned);
// Whether the value carries the CleanedValue mark.
bool IsCleanedValue(const json::Value& value);
// Whether `value` is a text naming a secret flag.
bool followsSecretFlag(const json::Value& value);
// A scalar as it is written: null, booleans and valid number texts pass (an
// empty number text too), an invalid number text becomes null; not a scalar:
// nullopt.
std::optional<json::Value> jsonScalar(const json::Value& value);

}  // namespace wispen::morvellanobserve
