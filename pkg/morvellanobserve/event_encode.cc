// The event's JSON encoding, kept apart from its decoding so that each
// translation unit instantiates only one direction of the field mapping.
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event.h"
#include "pkg/morvellanobserve/event_json.h"

namespace wispen::morvellanobserve {

std::string MarshalEvent(const Event& event) { return json::Marshal(event); }

}  // namespace wispen::morvellanobserve
