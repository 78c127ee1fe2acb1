// From an OTLP record to the runtime-log event the collector writes.
#pragma once

#include <optional>
#include <string>

#include "internal/otelcol/otlp.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::otelcol {

struct MapOptions {
  std::string agent_version;
  // Generic process and language-runtime metrics, and the metrics of the
  // runtimes whose descriptor calls them operational; other metric points
  // are written whether or not they carry usage.
  bool include_runtime_metrics = false;
  // The trace spans of a runtime whose spans are its turns' usage (its
  // descriptor's turn_span_source); the option keeps its configuration key.
  bool include_codex_spans = false;
  // The API body processor is in the pipeline (for the runtimes whose
  // descriptor says their logs carry raw API bodies).
  bool claude_api_body = false;
  bool capture_model_context = false;    // it keeps request and response bodies
  bool metadata_only = false;            // the privacy processor strips contents
};

// The runtime a record comes from, by the resource's service.name (else the
// scope's name), normalised as events name it; "unknown" when neither tells.
std::string HarnessOf(const Record& record);

// The catalogue's runtime of a harness HarnessOf gave; nullopt for one the
// catalogue does not know ("unknown", a service of its own).
std::optional<runtimes::catalog::Runtime> RuntimeOfHarness(std::string_view harness);

// The event for one record, or none when the record is not written (a
// runtime metric or a turn span without its switch, a time past 2^63 ns).
// A usage count that is not a number within 64 bits is left out of the
// usage (the attribute stays in `raw` as sent). Harness from the
// resource's service.name, collection method "otlp", session, model, usage
// and cost from the attributes the runtimes send, every attribute kept in
// `raw`, metric name, temporality, unit and value in `raw`.
std::optional<morvellanobserve::Event> MapRecord(const Record& record, const MapOptions& options);

// Why the record's usage cannot be written as sent: a token count that is a
// number but none a signed 64-bit count holds (1e300, -1e19, NaN), which the
// log could keep only by dropping or bending it; none when every count fits
// or the record carries none. The collector refuses such a record, naming
// it, rather than write its usage without the count.
std::optional<std::string> UnfitUsage(const Record& record);

// Removes contents (prompt text, messages, tool arguments and results,
// command output, diffs, bodies) and keeps structure, as the metadata-only
// privacy mode forwards events.
void StripToMetadata(morvellanobserve::Event& event);

// The attribute names that carry contents rather than structure.
bool ContentKey(std::string_view key);

}  // namespace wispen::otelcol
