// The small readers and builders of JSON values that the collectors over
// JSON-lines session stores share: a record's text members, its content
// parts, its times given as numbers, and the message arrays the events
// carry. Depends on lib/json and lib/sys only.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/value.h"

namespace wispen::sessionsync {

// The string member `key` of `obj`, trimmed of white space; empty when `obj`
// is null or no object, or the member is missing or no string.
std::string TrimmedText(const json::Value* obj, std::string_view key);

// The first of `keys` whose TrimmedText is not empty; empty when none is.
std::string FirstTrimmedText(const json::Value* obj, std::initializer_list<std::string_view> keys);

// The object member `key` of `obj`; null when `obj` is null or no object, or
// the member is missing or no object.
const json::Value* ObjectMember(const json::Value* obj, std::string_view key);

// The texts of a content value: a string that is not blank, as it is; of an
// array, each element that is a string not blank, as it is, and of each
// element that is an object, the first of `object_keys` with a TrimmedText
// (none when it has none). Nothing for a null pointer or any other value.
std::vector<std::string> ContentTexts(const json::Value* v,
                                      std::initializer_list<std::string_view> object_keys);

// Whether the text of an object's member is trimmed before it is taken.
enum class MemberText { kAsIs, kTrimmed };

// The text a value stands for: a string as it is; "true" or "false"; a
// number in its shortest form (its own digits when it is no double); of an
// array, the texts of its elements that are not empty, joined by newlines; of
// an object, the first of its "text", "content" and "value" members whose
// text is not empty (trimmed first under kTrimmed). Empty for null, a null
// pointer and anything else.
std::string ValueText(const json::Value* v, MemberText members);

// The first of `keys` of object `obj` whose ValueText, trimmed, is not empty,
// trimmed; empty when `obj` is null or no object, or none is.
std::string FirstValueText(const json::Value* obj, std::initializer_list<std::string_view> keys,
                           MemberText members);

// As FirstValueText, without trimming: the first ValueText that is not empty.
std::string FirstRawValueText(const json::Value* obj,
                              std::initializer_list<std::string_view> keys, MemberText members);

// `s` trimmed of white space, in ASCII lower case.
std::string LowerTrimmed(std::string_view s);

// An object of `members`, set in order.
json::Value ObjectOf(std::initializer_list<std::pair<const char*, json::Value>> members);

// A message array of one message from `role` with one part of `type`
// holding `content`: [{"role":ROLE,"parts":[{"type":TYPE,"content":CONTENT}]}].
json::Value OnePartMessages(std::string_view role, std::string_view type,
                            std::string_view content);

// `s` with every `from` (not empty) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// A record's time given as a number: above 1e12 milliseconds, else seconds,
// fractions dropped; now (the replaceable clock) for a number that is not
// finite or whose seconds are out of range.
std::chrono::system_clock::time_point TimeFromNumber(double d);

// A session file's modification time given in Unix milliseconds; now (the
// replaceable clock) when it is not positive, that is, unknown.
std::chrono::system_clock::time_point TimeFromModMillis(int64_t ms);

}  // namespace wispen::sessionsync
