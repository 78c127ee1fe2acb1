#include "pkg/morvellanobserve/trace/trace_scope.h"

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve {

namespace {

// A telemetry record whose only content is its body line.
bool BareTelemetryLine(const Event& e) {
  if (e.event.category != "telemetry" && !e.event.action.starts_with("telemetry.")) return false;
  for (const auto& [key, value] : e.raw) {
    if (key != "body") return false;
  }
  const bool usage = e.gen_ai.has_value() && e.gen_ai->usage.has_value();
  return !e.prompt && !e.tool && !e.command && !e.file && !e.mcp && !e.error && !usage;
}

}  // namespace

bool OutsideAgentTraces(const Event& e) {
  if (e.session && !sys::TrimSpace(e.session->id).empty()) return false;
  if (e.trace && !sys::TrimSpace(e.trace->id).empty()) return false;
  return e.harness.name == kEndpointHarness || BareTelemetryLine(e);
}

}  // namespace wispen::morvellanobserve
