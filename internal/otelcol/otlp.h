// OTLP export requests (logs, metrics, traces) read into flat records, from
// the protobuf wire format or from the JSON form of the same messages. Every
// string must be valid UTF-8, every entry of the request's lists a message
// (an object in JSON) and a request holds at most kMaxRecords records:
// anything else is malformed and gives no record at all, so a bad request
// writes nothing. A value nested deeper than kMaxValueDepth is not an error:
// it is kept as kCutTooDeep, and its record with it. A record with a number
// out of its field's range (a time past 2^63 ns, an integer past 64 bits) is
// left out and named in Rejections; the records beside it are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::otelcol {

inline constexpr errors::Sentinel ErrMalformedRequest{"malformed OTLP request"};
inline constexpr int kMaxValueDepth = 32;
inline constexpr std::string_view kCutTooDeep = "[cut: nested too deeply]";
inline constexpr size_t kMaxRecords = 100000;

enum class Signal { kLogs, kMetrics, kTraces };

// An attribute list with its values as JSON (strings, numbers, booleans,
// arrays, objects; bytes as base64 text), in the order received.
using Attributes = std::vector<std::pair<std::string, json::Value>>;

// One log record, metric data point or span with what surrounds it.
struct Record {
  Signal signal = Signal::kLogs;
  Attributes resource;
  std::string scope_name;
  Attributes attributes;
  uint64_t time_unix_nano = 0;  // the record's time; 0 when not sent
  std::string trace_id;         // lower-case hex, empty when not sent
  std::string span_id;
  std::string parent_span_id;
  // Logs: the event name (or empty), severity text and body.
  std::string name;  // logs: event name; metrics: metric name; traces: span name
  std::string severity_text;
  json::Value body;
  // Metrics.
  std::string unit;
  std::string temporality;  // "cumulative", "delta" or ""
  json::Value value;        // the data point's number (sum and count for a histogram)
  // What the forward exporter needs to send the point again: the metric's
  // data field (5 gauge, 7 sum, 9 histogram, 10 exponential histogram), a
  // sum's monotonic flag, the point's start time and whether its number was
  // a double.
  int metric_kind = 0;
  bool monotonic = false;
  uint64_t start_unix_nano = 0;
  bool value_double = false;
  // Logs: the severity number; traces: the span kind.
  int64_t severity_number = 0;
  int64_t span_kind = 0;
  // Traces.
  uint64_t end_unix_nano = 0;
  int64_t status_code = 0;
  std::string status_message;
  // The record's place among the records of its request, from 1 (rejected
  // ones counted), so that an answer can name it.
  int64_t position = 0;

  // The attribute `key` of the record, else of the resource; null when absent.
  const json::Value* Find(std::string_view key) const;
};

// The records of one request that are not written, each for a value of its
// own that cannot be kept: how many, and why the first was, naming it.
struct Rejections {
  int64_t count = 0;
  std::string first;
  // Counts one more; `why` names the record ("log record 3: ...").
  void Add(std::string why);
  // The message of the answer: the first reason, and how many more there are.
  std::string Message() const;
};

// How a record of the signal is named in a rejection: "log record 2",
// "data point 2", "span 2" (`position` from 1).
std::string RecordName(Signal signal, int64_t position);

// Decodes an ExportLogsServiceRequest, ExportMetricsServiceRequest or
// ExportTraceServiceRequest in the protobuf wire format. Records left out
// for a value out of range are counted in `rejected` when it is given.
Result<std::vector<Record>> DecodeProtobuf(Signal signal, std::string_view body,
                                           Rejections* rejected = nullptr);
// The same request in its JSON form (camelCase or snake_case member names,
// ids in hex, 64-bit integers as numbers or decimal text); null members are
// absent ones.
Result<std::vector<Record>> DecodeJSON(Signal signal, std::string_view body,
                                       Rejections* rejected = nullptr);

// The Export response of the signal that reports rejected records as the
// protocol's partial success (rejected_log_records, rejected_data_points or
// rejected_spans and error_message), in the wire format and in JSON; with no
// rejection the empty response ("" and "{}").
std::string ExportResponseProto(const Rejections& rejected);
std::string ExportResponseJSON(Signal signal, const Rejections& rejected);

}  // namespace wispen::otelcol
