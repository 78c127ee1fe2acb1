// Event identifiers: stable name-based ids for event lines, and the trace,
// span and prompt ids producers and the writer derive.
#pragma once

#include <string>
#include <string_view>

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// The one namespace of every id the system derives by name.
inline constexpr crypto::UuidBytes kEventIDNamespace = {
    0x1f, 0x4b, 0x2c, 0x8e, 0x6d, 0x3a, 0x5a, 0x7c, 0x9b, 0x61, 0x3f, 0x0d, 0x5e, 0x8c, 0x2a, 0x14};

// The version-5 UUID of `kind` ("call", "content", "share") immediately
// followed by `name`, under kEventIDNamespace, in 8-4-4-4-12 lower-case form.
std::string eventUUID(std::string_view kind, std::string_view name);

// The id of one serialised event line (without its newline). A line that
// decodes to an object with both a tool-call id and a canonical target gets
// the "call" id of session id, NUL, lower-cased action, NUL, target, NUL,
// call id, so a repeated tool call keeps its id; any other line the
// "content" id of its bytes.
std::string EventIDForLine(std::string_view line);

// "session:" + canonical harness + ":" + trimmed session id, or
// "session:" + session id when the harness is blank; "" for a blank session.
std::string DerivedTraceIDForSession(std::string_view harness, std::string_view session_id);

// For an event with a session: fills a blank trace id with the derived one
// (creating the trace record only when there is an id to put in it) and a
// blank span id with the tool-call id. A non-blank id is never replaced.
void AttachDerivedTrace(Event* event);

// The trimmed gen_ai.tool.call.id; "" when the event or a record on the way
// is absent.
std::string ToolCallID(const Event* event);

// Sets the prompt id to the trimmed `id`, creating the prompt record; does
// nothing for a null event or a blank id.
void SetPromptID(Event* event, std::string_view id);

}  // namespace wispen::morvellanobserve
