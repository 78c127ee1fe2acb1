// What the collector asks one runtime about its OTLP log records, as a row:
// how the records that stand for its actions (a tool's result, a user's
// prompt) read as those actions, so that rules, search and the views see
// them as they arrive. Every runtime whose descriptor sets
// otlp_action_logs, and is no flavour of another, defines its row,
// `telemetry_rows::<enumerator>`, in its folder's telemetry/;
// runtimes/tables/telemetry_table.cc assembles the table from
// runtimes/runtimes.def. Depends on the event record and the catalogue only.
#pragma once

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::otelcol {

struct TelemetryRow {
  // Rewrites `event`, one log record as the collector maps every runtime's
  // (its event name in `message`, every attribute as sent in `raw`, session
  // and model read), into the action the record stands for: its action,
  // category, message, severity and that action's fields. Leaves a record
  // that stands for no action as it is. Null: none does.
  void (*map_log)(morvellanobserve::Event& event) = nullptr;
};

// Whether the descriptor's runtime has a telemetry row: some of its OTLP log
// records are its actions and it is its own base.
constexpr bool HasTelemetryRow(const runtimes::catalog::Descriptor& d) {
  return d.otlp_action_logs && d.flavour_of == d.runtime;
}

// One row per runtime of the list, defined in the runtime's telemetry/
// folder where HasTelemetryRow holds (the others are declared and never
// defined).
namespace telemetry_rows {
#define WISPEN_RUNTIME(E, folder) extern const TelemetryRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace telemetry_rows

// The row that reads the records of `r`: its own, or its base's for a
// flavour; null for a runtime without one.
const TelemetryRow* TelemetryRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::otelcol
