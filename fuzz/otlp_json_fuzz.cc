// The OTLP/HTTP JSON decoder and the mapping to events. After any body:
// - a record that names a time of 2^63 ns or more, or an integer member
//   of 2^64 or more, is left out and counted as rejected (never decoded to
//   a wrapped or zero value);
// - every decoded time fits a signed 64-bit count, and an event's timestamp
//   is that time (so it reads back to the same second);
// - every usage count of an event is one of the record's numbers (cut to an
//   integer), never a value made up by an overflowing conversion;
// - every event encodes to one JSON line that decodes again.
// Seeds: fuzz/corpus/otlp_json (requests in the shapes runtimes send).
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/otlp_checks.h"
#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otlp.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace {

namespace oc = wispen::otelcol;
namespace mo = wispen::morvellanobserve;
using wispen::json::Value;

const Value* Member(const Value& obj, std::string_view camel, std::string_view snake = {}) {
  if (!obj.is_object()) return nullptr;
  if (const Value* v = obj.Find(camel)) return v;
  if (!snake.empty()) return obj.Find(snake);
  return nullptr;
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Whether an integer member holds a value of at least `limit` (2^63 or 2^64),
// as a number or as its decimal text.
bool AtLeast(const Value* v, double limit) {
  if (v == nullptr) return false;
  if (v->is_number()) {
    if (auto n = v->AsUint64()) return limit < kTwo64 && *n > INT64_MAX;
    auto d = v->AsDouble();
    return d && *d >= limit;
  }
  if (v->is_string()) {
    const std::string& t = v->text();
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
    size_t lead = t.find_first_not_of('0');
    if (lead == std::string::npos) return false;
    std::string_view digits = std::string_view(t).substr(lead);
    std::string_view bound = limit > 1e19 ? "18446744073709551616" : "9223372036854775808";
    return digits.size() > bound.size() || (digits.size() == bound.size() && digits >= bound);
  }
  return false;
}

// Whether a record of the request holds a member the decoder reads that is
// out of range.
bool OutOfRange(const Value& root, oc::Signal s) {
  const bool logs = s == oc::Signal::kLogs, metrics = s == oc::Signal::kMetrics;
  const Value* list = logs      ? Member(root, "resourceLogs", "resource_logs")
                      : metrics ? Member(root, "resourceMetrics", "resource_metrics")
                                : Member(root, "resourceSpans", "resource_spans");
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& block : list->items()) {
    const Value* scopes = logs      ? Member(block, "scopeLogs", "scope_logs")
                          : metrics ? Member(block, "scopeMetrics", "scope_metrics")
                                    : Member(block, "scopeSpans", "scope_spans");
    if (scopes == nullptr || !scopes->is_array()) continue;
    for (const auto& scope : scopes->items()) {
      const Value* items = logs      ? Member(scope, "logRecords", "log_records")
                           : metrics ? Member(scope, "metrics")
                                     : Member(scope, "spans");
      if (items == nullptr || !items->is_array()) continue;
      for (const auto& item : items->items()) {
        if (logs) {
          if (AtLeast(Member(item, "timeUnixNano", "time_unix_nano"), kTwo63)) return true;
        } else if (!metrics) {
          if (AtLeast(Member(item, "startTimeUnixNano", "start_time_unix_nano"), kTwo63) ||
              AtLeast(Member(item, "endTimeUnixNano", "end_time_unix_nano"), kTwo63))
            return true;
        } else {
          const Value* data = nullptr;
          for (auto [camel, snake] : {std::pair<const char*, const char*>{"sum", ""},
                                      {"gauge", ""},
                                      {"histogram", ""},
                                      {"exponentialHistogram", "exponential_histogram"}}) {
            if ((data = Member(item, camel, snake))) break;
          }
          if (data == nullptr || !data->is_object()) continue;
          const Value* points = Member(*data, "dataPoints", "data_points");
          if (points == nullptr || !points->is_array()) continue;
          // The temporality is every point's; a metric without points has
          // no record to leave out.
          if (!points->items().empty() &&
              AtLeast(Member(*data, "aggregationTemporality", "aggregation_temporality"), kTwo64))
            return true;
          for (const auto& p : points->items()) {
            if (AtLeast(Member(p, "timeUnixNano", "time_unix_nano"), kTwo63) ||
                AtLeast(Member(p, "startTimeUnixNano", "start_time_unix_nano"), kTwo63))
              return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace

WISPEN_FUZZ_TARGET(otlp_json) {
  std::string_view body = wispen::fuzz::Text(data, size);
  auto root = wispen::json::Parse(body);
  for (auto signal : {oc::Signal::kLogs, oc::Signal::kMetrics, oc::Signal::kTraces}) {
    oc::Rejections rejected;
    auto records = oc::DecodeJSON(signal, body, &rejected);
    if (!records) continue;
    WISPEN_FUZZ_REQUIRE(root.has_value());
    WISPEN_FUZZ_REQUIRE(!OutOfRange(*root, signal) || rejected.count > 0);
    WISPEN_FUZZ_REQUIRE(rejected.count == 0 || !rejected.first.empty());
    WISPEN_FUZZ_REQUIRE(records->size() <= oc::kMaxRecords);
    wispen::fuzz::otlp::CheckRecords(signal, *records);
  }
  return 0;
}
