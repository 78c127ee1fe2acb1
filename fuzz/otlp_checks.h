// Checks the OTLP fuzz targets share: what must hold of every record a
// decoder accepted and of the event it maps to.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otlp.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::fuzz::otlp {

namespace oc = wispen::otelcol;
namespace mo = wispen::morvellanobserve;
using wispen::json::Value;

// Every number a record carries (attributes, resource, value), as doubles.
inline void Numbers(const Value& v, std::vector<double>& out, int depth = 0) {
  if (depth > 40) return;
  if (v.is_number()) {
    if (auto d = v.AsDouble()) out.push_back(*d);
  } else if (v.is_string()) {
    if (auto parsed = wispen::json::Parse(v.text()); parsed && parsed->is_number()) {
      if (auto d = parsed->AsDouble()) out.push_back(*d);
    }
  } else if (v.is_array()) {
    for (const auto& x : v.items()) Numbers(x, out, depth + 1);
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.members()) Numbers(x, out, depth + 1);
  }
}

inline bool OneOf(int64_t count, const std::vector<double>& numbers) {
  for (double d : numbers) {
    if (!std::isfinite(d)) continue;
    // A count is the number cut or rounded to an integer.
    if (std::fabs(d - static_cast<double>(count)) <= 1.0 + std::fabs(d) * 1e-12) return true;
  }
  return false;
}

// Every time fits a signed 64-bit count and an event's timestamp reads back
// to it; every usage count is one of the record's numbers; every event is one
// JSON line that decodes again.
inline void CheckRecords(oc::Signal signal, const std::vector<oc::Record>& records) {
  oc::MapOptions options;
  options.include_runtime_metrics = true;
  options.include_codex_spans = true;
  for (const auto& r : records) {
    WISPEN_FUZZ_REQUIRE(r.time_unix_nano <= INT64_MAX);
    WISPEN_FUZZ_REQUIRE(r.start_unix_nano <= INT64_MAX);
    WISPEN_FUZZ_REQUIRE(r.end_unix_nano <= INT64_MAX);
    WISPEN_FUZZ_REQUIRE(r.signal == signal);
    auto e = oc::MapRecord(r, options);
    if (!e) continue;
    if (r.time_unix_nano != 0) {
      auto t = mo::DefaultParseTimestamp(e->timestamp);
      WISPEN_FUZZ_REQUIRE(t.has_value());
      WISPEN_FUZZ_REQUIRE(t->unix_seconds == static_cast<int64_t>(r.time_unix_nano / 1000000000));
    }
    if (e->gen_ai.has_value() && e->gen_ai->usage.has_value() &&
        e->harness.name != runtimes::catalog::Harness(runtimes::catalog::Runtime::kGeminiCli)) {
      std::vector<double> numbers;
      for (const auto& [k, v] : r.attributes) Numbers(v, numbers);
      for (const auto& [k, v] : r.resource) Numbers(v, numbers);
      Numbers(r.value, numbers);
      const auto& u = *e->gen_ai->usage;
      if (u.input_tokens) WISPEN_FUZZ_REQUIRE(OneOf(*u.input_tokens, numbers));
      if (u.output_tokens) WISPEN_FUZZ_REQUIRE(OneOf(*u.output_tokens, numbers));
      if (u.cache_read && u.cache_read->input_tokens)
        WISPEN_FUZZ_REQUIRE(OneOf(*u.cache_read->input_tokens, numbers));
      if (u.cache_creation && u.cache_creation->input_tokens)
        WISPEN_FUZZ_REQUIRE(OneOf(*u.cache_creation->input_tokens, numbers));
      if (u.reasoning && u.reasoning->output_tokens)
        WISPEN_FUZZ_REQUIRE(OneOf(*u.reasoning->output_tokens, numbers));
    }
    std::string line = mo::MarshalEvent(*e);
    WISPEN_FUZZ_REQUIRE(line.find('\n') == std::string::npos);
    WISPEN_FUZZ_REQUIRE(mo::UnmarshalEvent(line).has_value());
  }
}


}  // namespace wispen::fuzz::otlp
