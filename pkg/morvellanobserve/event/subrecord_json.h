// The JSON form of the event's sub-records that are scrubbed one at a time
// (share bundles round-trip each through JSON), compiled once beside the
// event's own encoder and decoder so that their users need not include the
// field mappings of event_json.h.
#pragma once

#include <string>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::json {
class Writer;
}  // namespace wispen::json

namespace wispen::morvellanobserve {

// json::EncodeTo of the whole event into `w`, in that writer's layout: for
// writers that embed events in larger documents without instantiating the
// event's field mappings themselves.
void EncodeEvent(json::Writer& w, const Event& event);

// json::Marshal of the sub-record (compact, members in declared order).
std::string MarshalSubRecord(const ErrorInfo& record);
std::string MarshalSubRecord(const RunInfo& record);
std::string MarshalSubRecord(const HandoffInfo& record);
std::string MarshalSubRecord(const MCPInfo& record);
std::string MarshalSubRecord(const SystemContextInfo& record);
std::string MarshalSubRecord(const VCSInfo& record);
std::string MarshalSubRecord(const GenAIInfo& record);

// json::DecodeFrom of the value into the sub-record, moving texts out of
// `value`: unknown keys ignored, missing members left as they are, the first
// member of the wrong type reported after the rest has been read.
Status DecodeSubRecord(json::Value&& value, ErrorInfo& out);
Status DecodeSubRecord(json::Value&& value, RunInfo& out);
Status DecodeSubRecord(json::Value&& value, HandoffInfo& out);
Status DecodeSubRecord(json::Value&& value, MCPInfo& out);
Status DecodeSubRecord(json::Value&& value, SystemContextInfo& out);
Status DecodeSubRecord(json::Value&& value, VCSInfo& out);
Status DecodeSubRecord(json::Value&& value, GenAIInfo& out);

}  // namespace wispen::morvellanobserve
