// What the runtimes' event tables (runtimes/<folder>/hook/*_events.cc) call
// by their short names: the frame's record and field helpers, and a runtime's
// platform word. The tables build in shared unity batches, so these names are
// declared once here rather than again in each table.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What a completed tool call did, as a table classes it; the record's action
// and category follow from it.
enum class ToolClass : uint8_t { kCommand, kRead, kModify, kMCP, kOther };

struct ToolRecordKind {
  std::string_view action;
  std::string_view category;
};

// The action and category of a completed call of class `c`.
constexpr ToolRecordKind RecordKindOf(ToolClass c) {
  constexpr ToolRecordKind kKinds[] = {{"command.executed", "command"},
                                       {"file.read", "file"},
                                       {"file.modified", "file"},
                                       {"mcp.tool_invoked", "mcp"},
                                       {"tool.completed", "tool"}};
  return kKinds[static_cast<size_t>(c)];
}

// Runtime `R`'s platform word: it keys the raw map of the runtime's records.
// A table names its own as `constexpr auto XPlatform = PlatformOf<...>;`.
template <runtimes::catalog::Runtime R>
std::string_view PlatformOf() {
  return runtimes::catalog::Platform(R);
}

}  // namespace wispen::hookhandler
