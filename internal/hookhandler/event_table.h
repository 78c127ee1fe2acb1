// What the runtimes' event tables (runtimes/<folder>/hook/*_events.cc) call
// by their short names: the frame's record and field helpers, and a runtime's
// platform word. The tables build in shared unity batches, so these names are
// declared once here rather than again in each table.
#pragma once

#include <string_view>

#include "internal/hookhandler/hookhandler_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

using detail::AsciiLower;
using detail::EmptyReply;
using detail::FirstText;
using detail::HasObject;
using detail::kRetainLimit;
using detail::Language;
using detail::Lower;
using detail::Member;
using detail::NonEmptyMap;
using detail::Obj;
using detail::ObjectAt;
using detail::Record;
using detail::Str;
using detail::StringMember;

// Runtime `R`'s platform word: it keys the raw map of the runtime's records.
// A table names its own as `constexpr auto XPlatform = PlatformOf<...>;`.
template <runtimes::catalog::Runtime R>
std::string_view PlatformOf() {
  return runtimes::catalog::Platform(R);
}

}  // namespace wispen::hookhandler
