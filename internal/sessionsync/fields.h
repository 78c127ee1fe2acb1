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

// `s` trimmed of white space, in ASCII lower case.
std::string LowerTrimmed(std::string_view s);

// An object of `members`, set in order.
json::Value ObjectOf(std::initializer_list<std::pair<const char*, json::Value>> members);

// A message array of one message from `role` with one part of `type`
// holding `content`: [{"role":ROLE,"parts":[{"type":TYPE,"content":CONTENT}]}].
json::Value OnePartMessages(std::string_view role, std::string_view type,
                            const std::string& content);

// A record's time given as a number: above 1e12 milliseconds, else seconds,
// fractions dropped; now (the replaceable clock) for a number that is not
// finite or whose seconds are out of range.
std::chrono::system_clock::time_point TimeFromNumber(double d);

}  // namespace wispen::sessionsync
