// The OTLP protobuf decoder (gRPC and HTTP) and the mapping to events. After
// any body: every decoded time fits a signed 64-bit count and reads back
// from the event's timestamp, usage counts are the record's own numbers,
// each event is one JSON line, and what the forward exporter encodes from
// the records decodes again to as many records.
// Seeds: fuzz/corpus/otlp_proto (requests encoded by the forward exporter).
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/otlp_checks.h"
#include "internal/otelcol/forward.h"
#include "internal/otelcol/otlp.h"

WISPEN_FUZZ_TARGET(otlp_proto) {
  namespace oc = wispen::otelcol;
  std::string_view body = wispen::fuzz::Text(data, size);
  for (auto signal : {oc::Signal::kLogs, oc::Signal::kMetrics, oc::Signal::kTraces}) {
    auto records = oc::DecodeProtobuf(signal, body);
    if (!records) continue;
    WISPEN_FUZZ_REQUIRE(records->size() <= oc::kMaxRecords);
    wispen::fuzz::otlp::CheckRecords(signal, *records);
    auto again = oc::DecodeProtobuf(signal, oc::EncodeRequest(signal, *records));
    WISPEN_FUZZ_REQUIRE(again.has_value());
    WISPEN_FUZZ_REQUIRE(again->size() == records->size());
  }
  return 0;
}
