// The event's JSON decoding, kept apart from its encoding so that each
// translation unit instantiates only one direction of the field mapping.
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event.h"
#include "pkg/morvellanobserve/event_json.h"

namespace wispen::morvellanobserve {

Result<Event> UnmarshalEvent(std::string_view line) {
  Event event;
  Status s = json::Unmarshal(line, event);
  if (!s) return s.error();
  return event;
}

}  // namespace wispen::morvellanobserve
