// The event's JSON encoding, kept apart from its decoding so that each
// translation unit instantiates only one direction of the field mapping.
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event.h"
#include "pkg/morvellanobserve/event_json.h"

namespace wispen::morvellanobserve {

std::string MarshalEvent(const Event& event) {
  // Most lines are one to two kilobytes: one allocation instead of a run of
  // regrowths.
  json::Writer w;
  w.Reserve(2048);
  json::EncodeTo(w, event);
  return w.Take();
}

}  // namespace wispen::morvellanobserve
