// The event's skim decoder: the members a reader of many log lines needs,
// decoded straight from the line's text. Declared apart from event.h, which
// far more files include, and instantiated once, in event_skim.cc, for the
// scan and the token report that both read lines this way.
#pragma once

#include <span>
#include <string_view>

#include "lib/json/skim_part.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// json::SkimDecode of an event: decodes the members of `line` that `parts`
// names (every member when it is empty) into `out` and checks that the rest
// would decode. False when the skim cannot tell (see lib/json/skim.h); `out`
// is then partly written, and the caller decodes afresh with UnmarshalEvent.
bool SkimDecodeEvent(std::string_view line, Event& out, std::span<const json::SkimPart> parts);

}  // namespace wispen::morvellanobserve
