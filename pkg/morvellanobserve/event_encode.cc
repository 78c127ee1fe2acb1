// The event's JSON encoding, kept apart from its decoding so that each
// translation unit instantiates only one direction of the field mapping.
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event.h"
#include "pkg/morvellanobserve/event_json.h"
#include "pkg/morvellanobserve/subrecord_json.h"

namespace wispen::morvellanobserve {

std::string MarshalEvent(const Event& event) { return json::Marshal(event); }

void EncodeEvent(json::Writer& w, const Event& event) { json::EncodeTo(w, event); }

// The sub-records' encoders are instantiated above as members of the event.
std::string MarshalSubRecord(const ErrorInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const RunInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const HandoffInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const MCPInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const SystemContextInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const VCSInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const GenAIInfo& record) { return json::Marshal(record); }

}  // namespace wispen::morvellanobserve
